#include "stdio/sys/together.h"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "stdio/sys/call.h"

namespace stdio::sys {
namespace {

// The side threads running now, across the process: the one bound that all
// calls share.
std::atomic<std::size_t> sideThreads{0};

// Takes a place for one side thread, or says there is none.
bool takePlace() {
  std::size_t now = sideThreads.load(std::memory_order_relaxed);
  while (now < mostSideThreads) {
    if (sideThreads.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void givePlace() { sideThreads.fetch_sub(1, std::memory_order_relaxed); }

// A fuzzing build runs every step on the caller's thread, one after another:
// its targets test how outside text is read, and starting threads for each of
// millions of inputs would cost more than the reading (several times more
// under the address sanitizer).
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool sideBySide = false;
#else
constexpr bool sideBySide = true;
#endif

}  // namespace

void RunTogether(std::initializer_list<std::function<void()>> steps) {
  const std::function<void()>* const first = steps.begin();
  const std::size_t count = steps.size();
  std::vector<std::exception_ptr> failures(count);
  // The group's stop, which the caller's call's stop reaches too.
  const std::optional<Clock::time_point> deadline = CurrentCall().deadline;
  const std::stop_source group;
  const std::stop_callback fromCaller(CurrentCall().stop.get_token(),
                                      [group]() mutable { group.request_stop(); });
  const auto run = [&](std::size_t i) {
    const CallScope bounds({deadline, group});
    if (group.stop_requested()) return;
    try {
      first[i]();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };

  std::vector<std::thread> sides;
  std::vector<std::size_t> onCaller;
  sides.reserve(count);
  onCaller.reserve(count);
  for (std::size_t i = 1; i < count; ++i) {
    if (!sideBySide || !takePlace()) {
      onCaller.push_back(i);
      continue;
    }
    try {
      sides.emplace_back([&run, i] {
        run(i);
        givePlace();
      });
    } catch (...) {
      // No thread (refused by the system, or no memory for its start): the
      // step runs here. Letting the exception out would destroy the threads
      // already started while they run, which ends the process.
      givePlace();
      onCaller.push_back(i);
    }
  }
  if (count > 0) run(0);
  for (const std::size_t i : onCaller) run(i);
  for (std::thread& t : sides) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace stdio::sys

namespace stdio::sys {

void StopTheOtherSteps() {
  std::stop_source stop = CurrentCall().stop;
  stop.request_stop();
}

}  // namespace stdio::sys
