// Steps of one piece of work that do not need each other's results, run side
// by side: a call that asks three commands waits for the slowest, not for the
// sum. The caller combines what the steps left behind in its own order, so
// that the outcome is the same as one after another. A step whose result
// settles the work (a failure that makes the others' pointless) asks the
// others to stop, and the call is answered without waiting for them.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>

namespace stdio::sys {

// How many steps may run on threads of their own at once, across the
// process. Past it a step runs on its caller's thread after the caller's own
// step: slower, never refused, and the threads of a server stay bounded
// however many calls run at once.
inline constexpr std::size_t mostSideThreads = 64;

// Runs every step and returns when all have ended: the first on the caller's
// thread, each other one on a thread of its own while there is room under
// mostSideThreads and the system grants the thread, else on the caller's
// thread after the first. A step that throws stops no other step; once all
// have ended, the exception of the first failed step (in the order given) is
// thrown again. A fuzzing build runs them all on the caller's thread.
//
// Every step runs under the caller's call bounds (stdio/sys/call.h), with a
// stop of the group's own that the caller's stop reaches too: once it is
// asked for (StopTheOtherSteps, or the caller's call stopped), the commands
// that running steps run are ended, steps not yet begun are passed over, and
// RunTogether returns when those running have ended.
void RunTogether(std::initializer_list<std::function<void()>> steps);

// Asks the steps run together with the running one to stop, from within a
// step of RunTogether: for a step whose own commands are done. Outside any
// step it stops the running thread's call.
void StopTheOtherSteps();

}  // namespace stdio::sys
