// Worlds for the desktop layer's tests: a throwaway directory laid out like a
// machine's root, fake /proc entries in it, environment changes undone at the
// end of a test, and real processes with a chosen command name.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"

extern char** environ;

namespace zelvoclient::testworld {

namespace fs = std::filesystem;

// A directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "desktop-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    fs::permissions(path_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes content to path, making the directories on the way.
inline void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<long>(content.size()));
}

inline std::string statusWithUid(int uid) {
  return "Name:\tx\nState:\tS (sleeping)\nUid:\t" + std::to_string(uid) + "\t" +
         std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\n";
}

// One process directory under root/proc; a field left unset has no file.
struct FakeProc {
  long pid = 0;
  std::optional<std::string> comm;
  std::optional<std::string> status;
  std::optional<std::string> cmdline;
  std::optional<std::string> cgroup;
  std::optional<std::string> stat;
  std::optional<std::string> environ;
};

inline void addProc(const std::string& root, const FakeProc& p) {
  const std::string dir = root + "/proc/" + std::to_string(p.pid);
  fs::create_directories(dir);
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"comm", &p.comm},     {"status", &p.status}, {"cmdline", &p.cmdline},
      {"cgroup", &p.cgroup}, {"stat", &p.stat},     {"environ", &p.environ},
  };
  for (const auto& [name, content] : files) {
    if (*content) writeFile(dir + "/" + name, **content);
  }
}

// A process of the account as the desktop layer sees it: a comm, a uid and
// optionally an environment.
inline FakeProc accountProc(long pid, std::string comm, int uid, std::string environ = {}) {
  FakeProc p;
  p.pid = pid;
  p.comm = comm + "\n";
  p.status = statusWithUid(uid);
  p.cmdline = "";
  p.environ = std::move(environ);
  return p;
}

// Sets an environment variable (or unsets it, given nullopt) until the scope
// ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A real process whose kernel command name is comm: a copy of sleep under
// that name, started with the given arguments and extra environment, as uid
// when one is given (root only). A thread reaps it as soon as it ends, as the
// service manager does for the account's real programs, so an ended process
// leaves /proc at once; or, when asked, nothing collects it until the
// destructor, as under a parent that never does. The destructor kills what is
// still running.
class RealProcess {
 public:
  struct Options {
    std::vector<std::string> args = {"300"};
    std::vector<std::string> env;
    std::optional<int> uid;
    bool ignoreTerm = false;
    bool uncollected = false;

    Options withArgs(std::vector<std::string> a) const {
      Options o = *this;
      o.args = std::move(a);
      return o;
    }
    Options withEnv(std::vector<std::string> e) const {
      Options o = *this;
      o.env = std::move(e);
      return o;
    }
    Options asUid(int u) const {
      Options o = *this;
      o.uid = u;
      return o;
    }
    Options ignoringTerm() const {
      Options o = *this;
      o.ignoreTerm = true;
      return o;
    }
    Options neverCollected() const {
      Options o = *this;
      o.uncollected = true;
      return o;
    }
  };

  RealProcess(const TempDir& dir, const std::string& comm, Options o) {
    program_ = dir / comm;
    if (!fs::exists(program_)) {
      fs::copy_file("/bin/sleep", program_);
      fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    // setpriv changes the uid and then execs; the kernel name is the file's.
    std::vector<std::string> argv;
    if (o.uid) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*o.uid),
              "--regid=" + std::to_string(*o.uid), "--clear-groups", program_};
    } else {
      argv = {program_};
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), o.env.begin(), o.env.end());

    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, term;
    sigemptyset(&none);
    sigemptyset(&term);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (!o.ignoreTerm) {
      sigaddset(&term, SIGTERM);
      flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &term);
    posix_spawnattr_setflags(&attr, flags);
    // An ignored SIGTERM is inherited through exec: set it here, undo after.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    if (o.ignoreTerm) ::sigaction(SIGTERM, &ign, &old);
    const int rc = ::posix_spawn(&pid_, av[0], nullptr, &attr, av.data(), ev.data());
    if (o.ignoreTerm) ::sigaction(SIGTERM, &old, nullptr);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) std::abort();
    if (!o.uncollected) {
      reaper_ = std::thread([this] {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        done_ = true;
      });
    }
    waitForComm(comm);
  }
  ~RealProcess() {
    if (!done_) ::kill(pid_, SIGKILL);
    if (reaper_.joinable()) {
      awaitEnd();
    } else {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  RealProcess(const RealProcess&) = delete;
  RealProcess& operator=(const RealProcess&) = delete;

  // Blocks until the process has ended and been reaped.
  void awaitEnd() {
    if (reaper_.joinable()) reaper_.join();
  }

  long pid() const { return pid_; }
  const std::string& program() const { return program_; }
  bool ended() const { return done_; }

 private:
  // setpriv shows under its own name until it execs the program.
  void waitForComm(const std::string& comm) {
    const std::string want = comm.substr(0, 15) + "\n";
    for (int i = 0; i < 5000 && !done_; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/comm");
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (got == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string program_;
  pid_t pid_ = -1;
  std::atomic<bool> done_{false};
  std::thread reaper_;
};

// A command name no other test on the machine uses.
inline std::string uniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace zelvoclient::testworld
