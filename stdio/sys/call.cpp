/*
 * Keeps the current call's deadline and stop in a thread-local, which each scope replaces and its
 * destructor puts back, so scopes must end in reverse order.
 */
#include "stdio/sys/call.h"

#include <algorithm>
#include <utility>

namespace stdio::sys {
namespace {

thread_local CallBounds current;

}  // namespace

CallBounds CallWithin(Clock::duration bound) {
  // A bound shorter than pipeGrace gives a deadline of now, not one already past.
  return {Clock::now() + bound - std::min(bound, Clock::duration(pipeGrace)), std::stop_source()};
}

CallScope::CallScope(CallBounds bounds) : saved_(std::exchange(current, std::move(bounds))) {}

CallScope::~CallScope() { current = std::move(saved_); }

const CallBounds& CurrentCall() { return current; }

Clock::time_point ClampToCall(Clock::time_point deadline) {
  return current.deadline ? std::min(deadline, *current.deadline) : deadline;
}

bool CallStopped() { return current.stop.stop_requested(); }

}  // namespace stdio::sys
