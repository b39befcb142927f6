// A server under measurement: a child process whose standard input and output
// are pipes held by the benchmark, with the line reading and the process
// figures that the measurements need.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A server that stopped answering, closed its output or could not be started.
// The measurement that meets it reports it and the benchmark goes on.
struct ServerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Child {
 public:
  // Starts argv[0] (looked up on PATH) with fresh pipes on its standard input
  // and output; standard error is shared with the benchmark. The child gets
  // default signal dispositions, whatever the benchmark ignores.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of text to the child's input; false when the child closed it.
  bool Write(std::string_view text);
  // The next reply line without its LF. Throws ServerFailure when the output
  // ends or nothing arrives within the patience.
  std::string ReadLine();
  // Consumes count reply lines without keeping them.
  void SkipLines(std::size_t count);

  // Closes the child's input and waits for it to end; its wait status.
  int CloseAndWait();
  // The CPU time (user and system) the child used, once it has been waited for.
  double CpuMs() const { return cpuMs_; }

  // The child's peak and current resident memory in KiB (VmHWM, VmRSS).
  long PeakKiB() const;
  long ResidentKiB() const;
  // The number of the child's threads.
  long Threads() const;

  // Ends the child at once (SIGKILL); CloseAndWait or the destructor reaps it.
  void Kill();

  static constexpr std::chrono::seconds patience{60};

 private:
  void Fill();  // reads more output into buffer_; throws at end or timeout
  long StatusValue(std::string_view key) const;  // a number of /proc/PID/status

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input (our write end)
  int out_ = -1;  // the child's standard output (our read end)
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  double cpuMs_ = 0;
};

}  // namespace bench
