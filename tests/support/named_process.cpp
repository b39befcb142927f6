/*
 * Runs a copy of /bin/sleep under a chosen file name and looks after it until the object is
 * destroyed. The constructor builds a command line, passes it to startProcess() and, unless told
 * otherwise, starts a thread that waits for the child and then sets done_.
 */
#include "support/named_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "support/files.h"
#include "support/process.h"

namespace meshtest {

namespace fs = std::filesystem;

// Like the other option helpers, changes a copy, so calls can be chained and the original stays as
// it was.
RealProcess::Options RealProcess::Options::withArgs(std::vector<std::string> a) const {
  Options o = *this;
  o.args = std::move(a);
  return o;
}

RealProcess::Options RealProcess::Options::withEnv(std::vector<std::string> e) const {
  Options o = *this;
  o.env = std::move(e);
  return o;
}

RealProcess::Options RealProcess::Options::asUid(int u) const {
  Options o = *this;
  o.uid = u;
  return o;
}

RealProcess::Options RealProcess::Options::ignoringTerm() const {
  Options o = *this;
  o.ignoreTerm = true;
  return o;
}

RealProcess::Options RealProcess::Options::neverCollected() const {
  Options o = *this;
  o.uncollected = true;
  return o;
}

RealProcess::RealProcess(const TempDir& dir, const std::string& comm, Options options) {
  program_ = dir / comm;
  // copy_file fails when the target exists, so a second process of the same name in dir reuses the
  // first copy.
  if (!fs::exists(program_)) {
    fs::copy_file("/bin/sleep", program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  // setpriv changes the uid and then execs; an ignored SIGTERM is passed on
  // through exec, so a shell that ignores it execs the program. The kernel's
  // name is the program file's.
  std::vector<std::string> argv;
  if (options.uid) {
    const std::string id = std::to_string(*options.uid);
    argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  // The last "sh" becomes $0 of the script, so "$@" holds just the program and its arguments.
  if (options.ignoreTerm)
    argv.insert(argv.end(), {"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh"});
  argv.push_back(program_);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  ChildSetup setup{.env = {"PATH=/usr/bin:/bin"}, .envOnly = true};
  setup.env.insert(setup.env.end(), options.env.begin(), options.env.end());

  pid_ = startProcess(argv, setup);
  if (!options.uncollected) {
    reaper_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      done_ = true;
    });
  }
  awaitComm(comm);
}

RealProcess::~RealProcess() {
  // An uncollected child never sets done_, so it is signalled even as a zombie, which does no
  // harm: its pid stays taken until the wait below.
  if (!done_) ::kill(pid_, SIGKILL);
  if (reaper_.joinable()) {
    awaitEnd();
  } else {
    // Also reached after awaitEnd() has joined the thread; the child is then already reaped, and
    // waitpid fails with ECHILD, which ends the loop.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void RealProcess::awaitEnd() {
  if (reaper_.joinable()) reaper_.join();
}

void RealProcess::awaitComm(const std::string& comm) const {
  // The kernel keeps the first 15 bytes of a name.
  const std::string want = comm.substr(0, 15) + "\n";
  const std::string file = "/proc/" + std::to_string(pid_) + "/comm";
  // Gives up without an error after 5000 tries, about five seconds, or once the process has been
  // reaped.
  for (int i = 0; i < 5000 && !done_; ++i) {
    if (readFile(file) == want) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The pid tells test programs apart and the counter tells calls apart: stem "ab" in process
// 1234567 gives "ab34567x0" first.
std::string uniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace meshtest
