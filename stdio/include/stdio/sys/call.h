// The bounds of the call that a thread works for: the moment by which its
// commands must have ended, and a stop that ends them sooner. A tool call
// sets them once where it starts (MakeTool does); the command runner clamps
// each command's own deadline to them and ends the command when the stop
// comes; RunTogether hands them to the steps it runs on other threads, each
// group of steps with a stop of its own that the call's stop reaches too. So
// no tool has to carry its call's deadline to every command by hand.
//
// The bounds are the one piece of state of a thread that this names: set
// only by CallScope for its lifetime and restored after it.
#pragma once

#include <optional>
#include <stop_token>

#include "stdio/sys/command.h"

namespace stdio::sys {

struct CallBounds {
  // When the call's commands must have ended, their pipe waits included;
  // none for no bound beyond each command's own.
  std::optional<Clock::time_point> deadline;
  // Asked to stop, the call's commands are ended and no more are started.
  // Without a stop state nothing can ask.
  std::stop_source stop{std::nostopstate};
};

// The bounds of a call that may take at most bound from now: its commands
// must end pipeGrace before that, since a command killed at its deadline may
// still hold its output that long.
CallBounds CallWithin(Clock::duration bound);

// Sets the running thread's bounds while it lives and puts back those it
// found when it ends.
class CallScope {
 public:
  explicit CallScope(CallBounds bounds);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallBounds saved_;
};

// The running thread's bounds: no deadline and no stop outside any scope.
const CallBounds& CurrentCall();

// The deadline that a command of the running thread's call gets when it asks
// for deadline: the earlier of the two.
Clock::time_point ClampToCall(Clock::time_point deadline);

// Whether the running thread's call was asked to stop.
bool CallStopped();

}  // namespace stdio::sys
