/*
 * Reads the calling thread's CPU clock, and takes a process's memory figures from its VmRSS and
 * VmHWM status fields.
 */
#include "support/usage.h"

#include <time.h>

#include "support/process.h"

namespace bench {

double threadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // 2 s and 500 ns give 2000000.5.
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

long residentKiB(pid_t pid) { return meshtest::statusNumber(pid, "VmRSS"); }

long peakResidentKiB(pid_t pid) { return meshtest::statusNumber(pid, "VmHWM"); }

}  // namespace bench
