// What a measured thing costs besides wall time: CPU time and memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace bench {

// The CPU time the calling thread has used so far, in microseconds: unlike
// wall time, hardly moved by the machine's other load.
double threadCpuMicros();

// The resident memory of a running process (this one by default), now and at
// its peak, in KiB; -1 when it cannot be read. A server under measurement
// gives its own through meshtest::Server.
long residentKiB(pid_t pid = ::getpid());
long peakResidentKiB(pid_t pid = ::getpid());

}  // namespace bench
