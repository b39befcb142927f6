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

#include "stdio/sys/call.h"
#include "stdio/sys/command.h"
#include "stdio/sys/together.h"
#include "stdio/toolserver.h"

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

// A step that settles the work stops the others, whose commands end at once;
// the caller's own stop reaches the steps too, and a step's stop goes no
// further up than its group.
TEST(RunTogether, AStepOrTheCallerStopsTheOtherSteps) {
  const auto sleeper = [](Ended& ended) {
    return [&ended] {
      ended = sys::Run(
          {"sleep", {"10"}, std::nullopt, Clock::now() + 10s}, [](auto) { return true; },
          [](auto) { return true; });
    };
  };
  for (const bool byCaller : {false, true}) {
    SCOPED_TRACE(byCaller ? "the caller's call stopped" : "the first step stopped the others");
    const CallScope call(CallWithin(20s));
    std::stop_source caller = CurrentCall().stop;
    Ended second, third;
    const auto started = Clock::now();
    RunTogether({[&] {
                   std::this_thread::sleep_for(300ms);
                   if (byCaller) {
                     caller.request_stop();
                   } else {
                     StopTheOtherSteps();
                   }
                 },
                 sleeper(second), sleeper(third)});
    EXPECT_LT(Clock::now() - started, 3s);
    for (const Ended* e : {&second, &third}) {
      EXPECT_EQ(e->outcome, Ended::Outcome::Stopped) << e->why;
    }
    EXPECT_EQ(caller.stop_requested(), byCaller) << "a step's stop reached its caller's call";
  }
}

TEST(RunTogether, StepsRunUnderTheCallersDeadline) {
  const CallScope call(CallWithin(10s));
  const auto deadline = CurrentCall().deadline;
  std::optional<Clock::time_point> seen[2];
  RunTogether(
      {[&] { seen[0] = CurrentCall().deadline; }, [&] { seen[1] = CurrentCall().deadline; }});
  EXPECT_EQ(seen[0], deadline);
  EXPECT_EQ(seen[1], deadline);
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline, Clock::now() + 10s - pipeGrace);
}

// A tool made with MakeTool runs under its call's bounds: its commands end
// callBound after it began, their pipe waits included; none are left after.
TEST(CallBounds, AToolCallEndsItsCommandsWithinTheCallBound) {
  struct seen {
    std::optional<Clock::time_point> deadline;
    bool stoppable = false;
  };
  std::optional<seen> inside;
  const Tool tool = MakeTool("t", "", [&] {
    inside = seen{CurrentCall().deadline, CurrentCall().stop.stop_possible()};
    return Result<int>{1, {}};
  });
  const auto before = Clock::now();
  tool.Run(nlohmann::json::object());
  const auto after = Clock::now();
  ASSERT_TRUE(inside && inside->deadline);
  EXPECT_GE(*inside->deadline, before + callBound - pipeGrace);
  EXPECT_LE(*inside->deadline, after + callBound - pipeGrace);
  EXPECT_TRUE(inside->stoppable);
  EXPECT_FALSE(CurrentCall().deadline) << "the bounds outlived the call";
}

}  // namespace
}  // namespace stdio::sys
