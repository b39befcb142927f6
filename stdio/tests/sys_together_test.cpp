// Steps run side by side: the time of the slowest, every step run, the first
// failure in the steps' order, and the bound on side threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stdio/sys/together.h"

namespace stdio::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunTogether, TakesAsLongAsTheSlowestStep) {
  std::string a, b, c;
  const auto started = Clock::now();
  RunTogether({[&] { std::this_thread::sleep_for(300ms), a = "a"; },
               [&] { std::this_thread::sleep_for(300ms), b = "b"; },
               [&] { std::this_thread::sleep_for(300ms), c = "c"; }});
  EXPECT_LT(Clock::now() - started, 600ms);
  EXPECT_EQ(a + b + c, "abc");
}

TEST(RunTogether, ThrowsTheFirstFailureInOrderAfterEveryStepEnded) {
  std::atomic<int> ended{0};
  try {
    RunTogether({[&] { ++ended; },
                 [&] {
                   std::this_thread::sleep_for(100ms);
                   ++ended;
                   throw std::runtime_error("second");
                 },
                 [&] {
                   ++ended;
                   throw std::runtime_error("third");
                 }});
    FAIL() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ended, 3);
}

TEST(RunTogether, PastTheBoundStepsRunOnTheCallersThread) {
  constexpr std::size_t steps = mostSideThreads + 36;
  std::atomic<int> now{0}, most{0}, ran{0};
  const auto step = [&] {
    const int running = ++now;
    int seen = most.load();
    while (running > seen && !most.compare_exchange_weak(seen, running)) {
    }
    std::this_thread::sleep_for(20ms);
    --now;
    ++ran;
  };
  // One initializer list of a size fixed at compile time.
  const auto ten = [&] {
    RunTogether({step, step, step, step, step, step, step, step, step, step});
  };
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < steps / 10; ++i) callers.emplace_back(ten);
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran, static_cast<int>(steps / 10 * 10));
  // Each caller runs its own steps too: at most one per caller beyond the bound.
  EXPECT_LE(most, static_cast<int>(mostSideThreads + steps / 10));
}

}  // namespace
}  // namespace stdio::sys
