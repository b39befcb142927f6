// Real processes for tests and benchmarks: one way to start a child, and what
// /proc tells about a running one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace meshtest {

// What a child starts with besides its arguments.
struct ChildSetup {
  // "NAME=value" entries put over this process's environment (replacing a
  // variable of the same name), or the child's whole environment when
  // envOnly is set.
  std::vector<std::string> env = {};
  bool envOnly = false;
  // The child's standard streams: a descriptor of ours (dup'ed), or a file
  // (input read, errors created or truncated); this process's own when
  // neither is given.
  int input = -1;
  std::string inputFile = {};
  int output = -1;
  int errors = -1;
  std::string errorsFile = {};
};

// Starts argv[0], looked up on this process's PATH unless it holds a "/",
// with an empty signal mask and every signal at its default disposition,
// whatever this process blocks, handles or ignores: as a host starts it.
// Throws std::runtime_error naming the program and the cause when it cannot
// be started.
pid_t startProcess(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// A wait status as a shell gives it: the exit code, or 128 and the signal.
int exitStatus(int waitStatus);

// A number of /proc/PID/status ("VmHWM", "VmRSS", "Threads", in the file's
// own unit); -1 when the process or the line is not there.
long statusNumber(pid_t pid, std::string_view key);

// Runs work in a child process (fork) whose address space may grow by at
// most growth bytes beyond what it holds when it starts, so that a reader
// whose memory runs away fails its test instead of the machine. Gives how
// far the child's peak resident memory (VmHWM) rose over what it held at its
// start, in KiB; -1 when work threw or did not come back (the limit met).
// The child shares nothing with this process once forked: work should
// neither need this process's threads nor touch its test assertions.
long peakGrowthKiB(const std::function<void()>& work, std::size_t growth);

// The process id a script wrote to a file; 0 when there is none.
pid_t readPid(const std::string& path);

// Whether the process has ended: gone, or a zombie that only its parent has
// yet to collect.
bool processEnded(pid_t pid);

// Waits up to patience for the process to end (a signal takes effect a moment
// after it is sent); whether it did.
bool endsWithin(pid_t pid, std::chrono::milliseconds patience);

}  // namespace meshtest
