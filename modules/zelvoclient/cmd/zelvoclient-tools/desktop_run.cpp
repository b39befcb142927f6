// The default Runner: one outside command, found on PATH without a shell,
// started with posix_spawn in a process group of its own, both outputs drained
// into capped sinks while it runs, the whole group killed at the deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "desktop.h"
#include "desktop_text.h"

extern char** environ;

namespace zelvoclient {
namespace {

using Clock = std::chrono::steady_clock;

// How long the child and its pipes may take to finish after the deadline or
// after the child exited, before they are ended by force.
constexpr auto kPipeGrace = std::chrono::seconds(2);

bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The file to start for name: a name holding "/" as it is, any other searched
// for in the absolute directories of PATH, in order. A relative or empty PATH
// entry would make the result depend on the server's working directory, so it
// is passed over.
std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return executableFile(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto dir : text::split(path, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (executableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The server's environment, then LC_ALL=C, then extra; each name once, the
// last entry winning, in the place of that last entry.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string_view> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.emplace_back("LC_ALL=C");
  for (const auto& e : extra) all.emplace_back(e);

  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::size_t eq = it->find('=');
    if (eq == std::string_view::npos) continue;
    if (seen.insert(it->substr(0, eq)).second) out.emplace_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Error platformError(const std::string& what, int err) {
  return Error::New(what + ": " + std::strerror(err));
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read_ = fds[0], write_ = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return read_ >= 0; }
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeRead() { closeFd(read_); }
  void closeWrite() { closeFd(write_); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int read_ = -1;
  int write_ = -1;
};

// The spawned child until it is reaped; the destructor kills and reaps a
// child that is still there, so no path leaves a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    pidfd_ = fd >= 0 ? static_cast<int>(fd) : -1;
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has exited; -1 without pidfd support.
  int exitFd() const { return reaped_ ? -1 : pidfd_; }
  bool reaped() const { return reaped_; }
  // True when the status went elsewhere (ECHILD) and status() means nothing.
  bool lost() const { return lost_; }
  int status() const { return status_; }

  bool reap(int flags) {
    if (reaped_) return true;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status_, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) reaped_ = true;
    if (r < 0 && errno == ECHILD) reaped_ = lost_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  int pidfd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool lost_ = false;
};

int pollMillis(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

struct Drained {
  bool timedOut = false;
  bool pipesHeld = false;
};

// Reads both pipes into the sinks until the child has exited and both pipes
// are closed, killing the group at the deadline and giving up kPipeGrace after
// the deadline or the child's exit.
Drained drain(const Context& ctx, Child& child, Pipe& out, Pipe& err, capped& so, capped& se) {
  Drained d;
  std::optional<Clock::time_point> graceEnd;
  std::array<char, 65536> buf;
  Pipe* pipes[2] = {&out, &err};
  capped* sinks[2] = {&so, &se};
  for (;;) {
    if (child.exitFd() < 0 && !child.reaped()) child.reap(WNOHANG);
    const bool pipesOpen = out.readEnd() >= 0 || err.readEnd() >= 0;
    if (child.reaped() && !pipesOpen) return d;

    const auto now = Clock::now();
    if (!d.timedOut && now >= ctx.deadline) {
      ::kill(-child.pid(), SIGKILL);
      d.timedOut = true;
    }
    if (!graceEnd && (d.timedOut || child.reaped())) graceEnd = now + kPipeGrace;
    if (graceEnd && now >= *graceEnd) {
      d.pipesHeld = true;
      return d;
    }

    auto wake = d.timedOut ? *graceEnd : ctx.deadline;
    if (graceEnd) wake = std::min(wake, *graceEnd);
    auto left = wake - now;
    // Without a pidfd the child's exit is noticed by looking every 10 ms.
    if (child.exitFd() < 0 && !child.reaped())
      left = std::min<Clock::duration>(left, std::chrono::milliseconds(10));

    pollfd fds[3];
    int n = 0;
    int slot[3];
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->readEnd() < 0) continue;
      fds[n] = {pipes[i]->readEnd(), POLLIN, 0};
      slot[n++] = i;
    }
    if (child.exitFd() >= 0) {
      fds[n] = {child.exitFd(), POLLIN, 0};
      slot[n++] = 2;
    }
    if (::poll(fds, static_cast<nfds_t>(n), pollMillis(left)) < 0) continue;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (slot[k] == 2) {
        child.reap(WNOHANG);
        continue;
      }
      const ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[slot[k]]->write({buf.data(), static_cast<std::size_t>(got)});
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[slot[k]]->closeRead();
      }
    }
  }
}

Output notStarted(Error err) {
  Output o;
  o.Code = 127;
  o.Err = std::move(err);
  return o;
}

}  // namespace

std::size_t capped::write(std::string_view p) {
  const std::size_t room = MostOutput - std::min(b.size(), MostOutput);
  if (p.size() <= room) {
    b.append(p);
  } else {
    b.append(p.substr(0, room));
    cut = true;
  }
  return p.size();
}

Output execRun(const Context& ctx, const std::vector<std::string>& env, const std::string& name,
               const std::vector<std::string>& args) {
  const auto file = lookPath(name);
  if (!file) return notStarted(ErrNotInstalled);
  if (Clock::now() >= ctx.deadline) {
    Output o;
    o.Code = 124;
    o.Err = ErrTimedOut;
    return o;
  }

  std::vector<std::string> argvStrings = {*file};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(env);
  const auto argv = pointers(argvStrings);
  const auto envp = pointers(envStrings);

  Pipe out, err;
  if (!out.ok() || !err.ok()) return notStarted(platformError("cannot make a pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);

  // A group of its own, so that the deadline's SIGKILL reaches whatever the
  // command started and nothing else; the child gets neither the server's
  // blocked signals nor its handlers or ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.closeWrite();
  err.closeWrite();
  if (rc != 0) return notStarted(platformError("cannot start " + *file, rc));

  Output o;
  capped so, se;
  Drained d;
  {
    Child child(pid);
    d = drain(ctx, child, out, err, so, se);
    out.closeRead();
    err.closeRead();
    if (!child.reaped()) {
      ::kill(pid, SIGKILL);
      child.reap(0);
    }
    o.Stdout = std::move(so.b);
    o.Stderr = std::move(se.b);
    o.Cut = so.cut || se.cut;
    if (d.timedOut) {
      o.Code = 124;
      o.Err = ErrTimedOut;
    } else if (d.pipesHeld) {
      o.Code = 127;
      o.Err = Error::New("its output stayed open 2s after it exited");
    } else if (child.lost()) {
      o.Code = 127;
      o.Err = platformError("cannot wait for " + *file, ECHILD);
    } else if (WIFEXITED(child.status())) {
      o.Code = WEXITSTATUS(child.status());
    } else {
      o.Code = -1;
    }
  }
  return o;
}

}  // namespace zelvoclient
