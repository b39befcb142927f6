// The command runner and the process-name listing.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "files.h"
#include "text.h"
#include "varrow.h"

extern char** environ;

namespace varrow {

using stdio::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto runTimeout = std::chrono::seconds(10);
// Error output only words the failure, so a runaway writer is not kept whole.
constexpr std::size_t errorOutputCap = 64 * 1024;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program's path: name itself when it holds a slash, else the first
// executable of that name in PATH's directories. Relative directories (the
// empty one included) are passed over so that no command is taken from the
// working directory.
std::optional<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

  SpawnSetup(int stdoutFd, int stderrFd) {
    posix_spawnattr_init(&attr);
    // A group of its own, so that the deadline's kill reaches whatever the
    // command started; an empty mask and default dispositions, whatever this
    // process blocks or handles.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);

    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started child: killed with its group and reaped when left early (an
// exception while collecting its output), so no path leaves a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      killGroup();
      wait();
    }
  }

  pid_t pid() const { return pid_; }
  // Before the child is reaped its pid still holds the group id, so the
  // signal cannot reach a stranger's group.
  void killGroup() const { ::kill(-pid_, SIGKILL); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  // Whether the child has ended; it stays unreaped.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Milliseconds until deadline for poll, rounded up; -1 without a deadline.
int pollTimeout(const Context& ctx) {
  if (!ctx.Deadline) return -1;
  const auto left = *ctx.Deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Appends what fd has to out (up to cap bytes kept); false at its end.
bool drain(int fd, std::string& out, std::size_t cap) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = cap > out.size() ? cap - out.size() : 0;
  out.append(buffer, std::min(static_cast<std::size_t>(n), room));
  return true;
}

struct Collected {
  std::string out;
  std::string err;
  bool killed = false;
};

// Reads both outputs while the child runs, until both end and the child has
// ended, or the deadline passes and the group is killed.
Collected collect(Child& child, Fd outRead, Fd errRead, const Context& ctx) {
  Collected got;
  // A pidfd wakes the loop when the child ends though something it started
  // keeps the pipes open; without one the loop looks every 10 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  bool ended = false;
  while (outRead || errRead || !ended) {
    int timeout = pollTimeout(ctx);
    if (timeout == 0) {
      child.killGroup();
      got.killed = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (outRead) fds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead) fds[n++] = {errRead.get(), POLLIN, 0};
    if (!ended && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (!ended && !pidfd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      child.killGroup();
      got.killed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == outRead.get()) {
        if (!drain(outRead.get(), got.out, std::string::npos)) outRead.reset();
      } else if (fds[i].fd == errRead.get()) {
        if (!drain(errRead.get(), got.err, errorOutputCap)) errRead.reset();
      }
    }
    if (!ended) ended = child.ended();
  }
  return got;
}

std::string platformFailure(const std::string& name, int status, bool killed) {
  if (WIFEXITED(status)) return name + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (killed) return name + " was killed at its deadline";
  const int sig = WTERMSIG(status);
  const char* what = sigdescr_np(sig);
  return name + " was ended by signal " + std::to_string(sig) +
         (what ? " (" + lower(what) + ")" : std::string());
}

}  // namespace

Context Context::WithTimeout(Clock::duration timeout) const {
  const auto end = Clock::now() + timeout;
  return Context{Deadline ? std::min(*Deadline, end) : end};
}

std::string errnoText(int error) {
  const char* text = strerrordesc_np(error);
  if (!text) return "error " + std::to_string(error);
  std::string out = text;
  out[0] = lower(out.substr(0, 1))[0];
  return out;
}

Fd openForReading(const std::string& path) { return openForReadingAt(AT_FDCWD, path); }

Fd openForReadingAt(int dir, const std::string& path) {
  return Fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

int readAll(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

stdio::Result<std::string> execRunner(const Context& ctx, const std::string& name,
                                      const std::vector<std::string>& args) {
  const Context bounded = ctx.WithTimeout(runTimeout);
  const auto path = lookPath(name);
  if (!path) return {{}, Error::New(name + " cannot be started: it is not found on PATH")};

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return {{}, Error::New(name + " cannot be started: " + errnoText(errno))};
  }
  Fd outRead(outPipe[0]);
  Fd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return {{}, Error::New(name + " cannot be started: " + errnoText(errno))};
  }
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = 0;
  {
    SpawnSetup setup(outWrite.get(), errWrite.get());
    spawned = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  outWrite.reset();
  errWrite.reset();
  if (spawned != 0) return {{}, Error::New(name + " cannot be started: " + errnoText(spawned))};

  Child child(pid);
  Collected got = collect(child, std::move(outRead), std::move(errRead), bounded);
  const int status = child.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(got.out), {}};
  const std::string_view said = trimSpace(got.err);
  if (!said.empty()) return {{}, Error::New(name + ": " + std::string(said))};
  return {{}, Error::New(platformFailure(name, status, got.killed))};
}

std::vector<std::string> runningIn(const std::string& proc) {
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return {};
  std::set<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id = entry->d_name;
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Opened relative to the listing and taken in one read, since a command
    // name is a few bytes: a process table of hundreds is read on every call
    // that looks for a running writer.
    const Fd comm = openForReadingAt(::dirfd(dir), std::string(id) + "/comm");
    if (!comm) continue;
    char text[256];
    ssize_t n;
    do {
      n = ::read(comm.get(), text, sizeof text);
    } while (n < 0 && errno == EINTR);
    if (n < 0) continue;
    names.emplace(trimSpace(std::string_view(text, static_cast<std::size_t>(n))));
  }
  ::closedir(dir);
  return {names.begin(), names.end()};
}

std::vector<std::string> running() { return runningIn("/proc"); }

}  // namespace varrow
