/*
 * Pins the calling thread through its affinity mask, which is saved on construction and restored
 * on destruction.
 */
#include "placement.h"

namespace bench {

int AllowedCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed);
}

PinnedThread::PinnedThread() { sched_getaffinity(0, sizeof saved_, &saved_); }

PinnedThread::~PinnedThread() { sched_setaffinity(0, sizeof saved_, &saved_); }

void PinnedThread::MoveTo(int index) {
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Counting within saved_ ignores earlier moves: with CPUs 2 and 5 allowed, index 1 picks 5.
    if (!CPU_ISSET(cpu, &saved_) || seen++ != index) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace bench
