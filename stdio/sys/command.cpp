#include "stdio/sys/command.h"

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

#include "stdio/sys/files.h"
#include "stdio/sys/process_groups.h"

extern char** environ;

namespace stdio::sys {
namespace {

// 0 when path is an executable regular file, else the errno that says why
// not; a file that is not regular cannot be run, as exec would say.
int checkExecutable(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrMade_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input on the null device, the outputs on the two descriptors;
  // a group of its own, so that a kill of the group reaches whatever the
  // command started and nothing else; an empty signal mask and default
  // dispositions, whatever this process blocks, handles or ignores (SIGKILL
  // and SIGSTOP cannot be changed). 0, or the errno of the call that failed:
  // each can fail for want of memory.
  int Prepare(int stdoutFd, int stderrFd) {
    int rc = ::posix_spawn_file_actions_init(&actions_);
    if (rc != 0) return rc;
    actionsMade_ = true;
    rc = ::posix_spawnattr_init(&attr_);
    if (rc != 0) return rc;
    attrMade_ = true;

    rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2);
    if (rc != 0) return rc;

    sigset_t none;
    sigset_t defaults;
    if (::sigemptyset(&none) != 0 || ::sigfillset(&defaults) != 0 ||
        ::sigdelset(&defaults, SIGKILL) != 0 || ::sigdelset(&defaults, SIGSTOP) != 0) {
      return errno;
    }
    rc = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsMade_ = false;
  bool attrMade_ = false;
};

// The started command until it is reaped. It stays unreaped until the end,
// so that its group id cannot pass to a stranger while the group may still be
// signalled; on every way out, an early one included, a group that may still
// run is killed, the register's entry is left and then the leader is reaped.
class Started {
 public:
  explicit Started(GroupEntry& entry) : pid_(entry.Leader()), entry_(entry) {
    // A pidfd wakes the wait when the command exits though something it
    // started keeps its output open; without one the wait looks every 10 ms.
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
  }
  ~Started() {
    if (reaped_) return;
    KillGroup();
    Reap();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Readable once the command has exited; -1 after that or without a pidfd.
  int ExitFd() const { return exited_ ? -1 : pidfd_.get(); }
  bool WatchedByPidfd() const { return static_cast<bool>(pidfd_); }

  // Whether the command was last seen to have exited.
  bool Exited() const { return exited_; }

  // Looks whether the command has exited, leaving it unreaped.
  bool CheckExited() {
    if (!exited_) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      exited_ = (r == 0 && info.si_pid == pid_) || (r < 0 && errno == ECHILD);
    }
    return exited_;
  }

  void KillGroup() const {
    ::kill(-pid_, SIGKILL);
    if (!exited_) ::kill(pid_, SIGKILL);  // it may have left its group
  }

  // Leaves the register, then reaps: the wait status, or none when the status
  // went elsewhere (someone else reaped it).
  std::optional<int> Reap() {
    entry_.Leave();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r != pid_) return std::nullopt;
    return status;
  }

 private:
  pid_t pid_;
  GroupEntry& entry_;
  Fd pidfd_;
  bool exited_ = false;
  bool reaped_ = false;
};

int pollMillis(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Reads both outputs into their sinks until the command has exited and both
// are closed. Kills the group at the deadline or when a sink takes no more,
// and gives up pipeGrace after the command exited or was killed.
void drain(Started& child, Fd (&pipes)[2], const Sink* (&sinks)[2], Clock::time_point deadline,
           Ended& ended) {
  bool killed = false;
  bool taking[2] = {true, true};
  std::optional<Clock::time_point> graceEnd;
  char buffer[65536];
  for (;;) {
    if (!child.WatchedByPidfd()) child.CheckExited();
    const bool open = pipes[0] || pipes[1];
    if (child.Exited() && !open) return;

    const auto now = Clock::now();
    if (!killed && now >= deadline) {
      child.KillGroup();
      killed = ended.timedOut = true;
    }
    if (!graceEnd && (killed || child.Exited())) graceEnd = now + pipeGrace;
    if (graceEnd && now >= *graceEnd) {
      ended.pipesHeld = open;
      return;
    }

    Clock::time_point wake = graceEnd.value_or(deadline);
    if (!killed) wake = std::min(wake, deadline);
    Clock::duration left = wake - now;
    if (!child.WatchedByPidfd() && !child.Exited()) {
      left = std::min<Clock::duration>(left, std::chrono::milliseconds(10));
    }

    pollfd fds[3];
    int stream[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i]) continue;
      fds[n] = {pipes[i].get(), POLLIN, 0};
      stream[n++] = i;
    }
    if (child.ExitFd() >= 0) {
      fds[n] = {child.ExitFd(), POLLIN, 0};
      stream[n++] = -1;
    }
    if (::poll(fds, n, pollMillis(left)) < 0) {
      if (errno == EINTR) continue;
      // Retrying would spin until the deadline: the command is given up.
      ended.outcome = Ended::Outcome::Lost;
      ended.why = "its output could not be watched: " + SystemError(errno);
      child.KillGroup();
      return;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = stream[k];
      if (i < 0) {
        child.CheckExited();
        continue;
      }
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (!taking[i]) continue;
        if (!(*sinks[i])(std::string_view(buffer, static_cast<std::size_t>(got)))) {
          taking[i] = false;
          ended.refused = true;
          if (!killed) child.KillGroup();
          killed = true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i].reset();
      }
    }
  }
}

}  // namespace

Found LookPath(const std::string& name) {
  if (name.empty()) return {{}, ENOENT};
  if (name.find('/') != std::string::npos) {
    const int error = checkExecutable(name);
    return {error ? std::string() : name, error};
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (checkExecutable(candidate) == 0) return {candidate, 0};
    }
    if (colon == std::string_view::npos) return {{}, ENOENT};
    dirs.remove_prefix(colon + 1);
  }
}

bool Ended::ExitedWith(int code) const {
  return outcome == Outcome::Ran && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Ended Run(const Command& command, const Sink& out, const Sink& err) {
  Ended ended;
  const Found file = LookPath(command.name);
  if (file.error != 0) {
    ended.outcome = Ended::Outcome::NotFound;
    ended.why = file.error == ENOENT && command.name.find('/') == std::string::npos
                    ? "it is not found on PATH"
                    : SystemError(file.error);
    return ended;
  }
  if (Clock::now() >= command.deadline) {
    ended.timedOut = true;
    ended.why = "its deadline had passed before it could start";
    return ended;
  }
  Fd pipes[2];
  Fd writeEnds[2];
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ended.why = "no pipe could be made for its output: " + SystemError(errno);
      return ended;
    }
    pipes[i].reset(fds[0]);
    writeEnds[i].reset(fds[1]);
  }

  std::vector<std::string> argvStrings;
  argvStrings.reserve(command.args.size() + 1);
  argvStrings.push_back(file.path);
  argvStrings.insert(argvStrings.end(), command.args.begin(), command.args.end());
  const auto argv = pointers(argvStrings);
  const auto envp = command.environment ? pointers(*command.environment) : std::vector<char*>();

  SpawnSetup setup;
  if (const int rc = setup.Prepare(writeEnds[0].get(), writeEnds[1].get())) {
    ended.why = "its start could not be prepared: " + SystemError(rc);
    return ended;
  }
  const auto spawn = [&](pid_t& pid) {
    return ::posix_spawn(&pid, file.path.c_str(), setup.actions(), setup.attr(), argv.data(),
                         command.environment ? envp.data() : environ);
  };
  GroupEntry entry;
  int error = 0;
  switch (entry.Spawn(spawn, error)) {
    case GroupEntry::Start::Entered:
      break;
    case GroupEntry::Start::Failed:
      ended.why = SystemError(error);
      return ended;
    case GroupEntry::Start::Ending:
      ended.why = "the server is ending";
      return ended;
  }
  // Only the child holds the write ends now, so each output ends with it.
  writeEnds[0].reset();
  writeEnds[1].reset();

  Started child(entry);
  const Sink* sinks[2] = {&out, &err};
  drain(child, pipes, sinks, command.deadline, ended);
  if (!child.CheckExited() || ended.pipesHeld) child.KillGroup();
  pipes[0].reset();
  pipes[1].reset();
  const std::optional<int> status = child.Reap();
  if (ended.outcome == Ended::Outcome::Lost) return ended;
  if (!status) {
    ended.outcome = Ended::Outcome::Lost;
    ended.why = "its end could not be collected: " + SystemError(ECHILD);
    return ended;
  }
  ended.outcome = Ended::Outcome::Ran;
  ended.status = *status;
  return ended;
}

}  // namespace stdio::sys
