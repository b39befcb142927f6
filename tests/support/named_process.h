// Real processes with a chosen command name, for tests (and benchmarks) of
// the process table against the machine's own /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace meshtest {

// A real process whose kernel command name is comm: a copy of sleep under
// that name in dir, started with the given arguments and extra environment
// (PATH=/usr/bin:/bin and nothing else besides), as uid when one is given
// (root only). A thread reaps it as soon as it ends, as the service manager
// does for the account's real programs, so an ended process leaves /proc at
// once; or, when asked, nothing collects it until the destructor, as under a
// parent that never does. The destructor kills what is still running.
class RealProcess {
 public:
  struct Options {
    std::vector<std::string> args = {"300"};
    std::vector<std::string> env;
    std::optional<int> uid;
    bool ignoreTerm = false;
    bool uncollected = false;

    Options withArgs(std::vector<std::string> a) const;
    Options withEnv(std::vector<std::string> e) const;
    Options asUid(int u) const;
    Options ignoringTerm() const;
    Options neverCollected() const;
  };

  // Returns once the process shows under its name. Throws
  // std::runtime_error when it cannot be started.
  RealProcess(const TempDir& dir, const std::string& comm, Options options);
  ~RealProcess();
  RealProcess(const RealProcess&) = delete;
  RealProcess& operator=(const RealProcess&) = delete;

  // Blocks until the process has ended and been reaped.
  void awaitEnd();

  long pid() const { return pid_; }
  const std::string& program() const { return program_; }
  bool ended() const { return done_; }

 private:
  // Waits until the kernel shows the process under comm: setpriv and the
  // shell that ignores SIGTERM show under their own names until they exec.
  void awaitComm(const std::string& comm) const;

  std::string program_;
  pid_t pid_ = -1;
  std::atomic<bool> done_{false};
  std::thread reaper_;
};

// A command name no other test on the machine uses, starting with stem.
std::string uniqueName(std::string_view stem);

}  // namespace meshtest
