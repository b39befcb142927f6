#include "stdio/sys/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "stdio/sys/call.h"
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

// The stops that may end a command: its own and its call's. Each wakes the
// wait through one eventfd, from whichever thread asks; without a stop that
// can come there is no descriptor.
class stopWatch {
 public:
  // 0, or the errno of the eventfd that could not be made.
  int Watch(const std::stop_token& own, const std::stop_token& call) {
    if (!own.stop_possible() && !call.stop_possible()) return 0;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno;
    wake_.reset(fd);
    own_.emplace(own, waker{fd});
    call_.emplace(call, waker{fd});
    return 0;
  }

  // Readable once a stop was asked for; -1 when none can come.
  int Descriptor() const { return wake_ ? wake_.get() : -1; }

 private:
  struct waker {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      // A full counter is still readable, which is all the wait looks at.
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  // Declared before the callbacks, so that it is closed after they are gone.
  Fd wake_;
  std::optional<std::stop_callback<waker>> own_;
  std::optional<std::stop_callback<waker>> call_;
};

// Output held open, in words built from pipeGrace ("2s").
std::string heldOpen() {
  static_assert(pipeGrace % std::chrono::seconds(1) == Clock::duration::zero(),
                "the wording counts whole seconds");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pipeGrace).count();
  return "its output stayed open " + std::to_string(seconds) + "s after it exited";
}

// The descriptors one wait watches: the open outputs, the command's exit and
// its stops.
struct watchList {
  static constexpr int exitStream = -1;
  static constexpr int stopStream = -2;
  pollfd fds[4];
  int stream[4];  // 0 or 1 for an output, exitStream for the exit, stopStream
  nfds_t size = 0;

  void add(int fd, int which) {
    fds[size] = {fd, POLLIN, 0};
    stream[size++] = which;
  }
};

// Follows a started command to its end: reads both outputs into their sinks
// until the command has exited and both are closed; kills the group at the
// deadline, when a sink takes no more or when a stop comes; gives up pipeGrace after the
// command exited or was killed. Each pass of the loop settles the deadline
// and the grace, then waits once and reads what is ready.
class drain {
 public:
  drain(Started& child, Fd (&pipes)[2], const Sink& out, const Sink& err,
        Clock::time_point deadline, int stopFd)
      : child_(child), pipes_(pipes), sinks_{&out, &err}, deadline_(deadline), stopFd_(stopFd) {}

  // How it ended short of its status: Ran, PipesHeld, TimedOut, Refused or
  // Lost.
  Ended Follow() {
    for (;;) {
      if (!child_.WatchedByPidfd()) child_.CheckExited();
      if (child_.Exited() && !Open()) return settled();
      const Clock::time_point now = Clock::now();
      settle(now);
      if (graceEnd_ && now >= *graceEnd_) return settled();
      if (const int error = waitAndRead(now)) {
        // Retrying would spin until the deadline: the command is given up.
        child_.KillGroup();
        return {Ended::Outcome::Lost, "its output could not be watched: " + SystemError(error)};
      }
    }
  }

  // Whether an output is still open.
  bool Open() const { return pipes_[0] || pipes_[1]; }

 private:
  // Why the runner killed the group, if it did.
  enum class killedFor { nothing, deadline, refusal, stop };

  void kill(killedFor why) {
    if (killed_ != killedFor::nothing) return;
    child_.KillGroup();
    killed_ = why;
  }

  // Kills at the deadline, and starts the grace once the command exited or
  // was killed.
  void settle(Clock::time_point now) {
    if (now >= deadline_) kill(killedFor::deadline);
    if (!graceEnd_ && (killed_ != killedFor::nothing || child_.Exited())) {
      graceEnd_ = now + pipeGrace;
    }
  }

  // How it ended, the first reason for the kill deciding, then output still
  // open; all but the status.
  Ended settled() const {
    if (killed_ == killedFor::deadline) {
      return {Ended::Outcome::TimedOut, "it was killed at its deadline"};
    }
    if (killed_ == killedFor::refusal) {
      return {Ended::Outcome::Refused, "its output was refused, so it was killed"};
    }
    if (killed_ == killedFor::stop) {
      return {Ended::Outcome::Stopped, "its call stopped it, so it was killed"};
    }
    if (Open()) return {Ended::Outcome::PipesHeld, heldOpen()};
    return {Ended::Outcome::Ran, ""};
  }

  // How long the next wait may last: until the grace ends or the deadline
  // comes, and, without a pidfd, 10 ms at most so that the exit is seen.
  Clock::duration waitFor(Clock::time_point now) const {
    Clock::time_point wake = graceEnd_.value_or(deadline_);
    if (killed_ == killedFor::nothing) wake = std::min(wake, deadline_);
    Clock::duration left = wake - now;
    if (!child_.WatchedByPidfd() && !child_.Exited()) {
      left = std::min<Clock::duration>(left, std::chrono::milliseconds(10));
    }
    return left;
  }

  // The open outputs, and the exit while it is to come and a pidfd shows it.
  watchList watched() const {
    watchList watch;
    for (int i = 0; i < 2; ++i) {
      if (pipes_[i]) watch.add(pipes_[i].get(), i);
    }
    if (child_.ExitFd() >= 0) watch.add(child_.ExitFd(), watchList::exitStream);
    if (stopFd_ >= 0 && killed_ == killedFor::nothing) watch.add(stopFd_, watchList::stopStream);
    return watch;
  }

  // Waits once for output or the exit and takes what is ready: 0, or the
  // errno of a wait that failed.
  int waitAndRead(Clock::time_point now) {
    watchList watch = watched();
    if (::poll(watch.fds, watch.size, pollMillis(waitFor(now))) < 0) {
      return errno == EINTR ? 0 : errno;
    }
    for (nfds_t k = 0; k < watch.size; ++k) {
      if (watch.fds[k].revents == 0) continue;
      if (watch.stream[k] == watchList::exitStream) {
        child_.CheckExited();
      } else if (watch.stream[k] == watchList::stopStream) {
        kill(killedFor::stop);
      } else {
        take(watch.stream[k]);
      }
    }
    return 0;
  }

  // Reads once from output i into its sink; closes it at its end or on a
  // failed read.
  void take(int i) {
    const ssize_t got = ::read(pipes_[i].get(), buffer_, sizeof buffer_);
    if (got > 0) {
      deliver(i, std::string_view(buffer_, static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipes_[i].reset();
    }
  }

  // A sink that took no more is fed nothing again; what comes after is
  // dropped.
  void deliver(int i, std::string_view piece) {
    if (!taking_[i]) return;
    if ((*sinks_[i])(piece)) return;
    taking_[i] = false;
    kill(killedFor::refusal);
  }

  Started& child_;
  Fd (&pipes_)[2];
  const Sink* sinks_[2];
  Clock::time_point deadline_;
  int stopFd_;
  killedFor killed_ = killedFor::nothing;
  bool taking_[2] = {true, true};
  std::optional<Clock::time_point> graceEnd_;
  char buffer_[65536];
};

Ended notFound(const std::string& name, int error) {
  if (error == ENOENT && name.find('/') == std::string::npos) {
    return {Ended::Outcome::NotFound, "it is not found on PATH"};
  }
  return {Ended::Outcome::NotFound, SystemError(error)};
}

Ended notStarted(std::string why) { return {Ended::Outcome::NotStarted, std::move(why)}; }

// Pipes for both outputs, read ends in pipes and write ends in writeEnds,
// all close-on-exec: 0, or the errno of the failure.
int makePipes(Fd (&pipes)[2], Fd (&writeEnds)[2]) {
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipes[i].reset(fds[0]);
    writeEnds[i].reset(fds[1]);
  }
  return 0;
}

// Follows the entered command to its end and reaps it.
Ended follow(GroupEntry& entry, Fd (&pipes)[2], const Sink& out, const Sink& err,
             Clock::time_point deadline, int stopFd) {
  Started child(entry);
  drain output(child, pipes, out, err, deadline, stopFd);
  Ended ended = output.Follow();
  // Nothing of its group runs on once the runner gives up on it.
  if (!child.CheckExited() || output.Open()) child.KillGroup();
  pipes[0].reset();
  pipes[1].reset();
  const std::optional<int> status = child.Reap();
  if (ended.outcome == Ended::Outcome::Lost) return ended;
  if (!status) {
    return {Ended::Outcome::Lost, "its end could not be collected: " + SystemError(ECHILD)};
  }
  ended.status = *status;
  return ended;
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
  switch (outcome) {
    case Outcome::Ran:
    case Outcome::PipesHeld:
    case Outcome::TimedOut:
    case Outcome::Refused:
      return WIFEXITED(status) && WEXITSTATUS(status) == code;
    case Outcome::NotFound:
    case Outcome::NotStarted:
    case Outcome::TooLate:
    case Outcome::Lost:
    case Outcome::Stopped:
      break;
  }
  return false;
}

Ended Run(const Command& command, const Sink& out, const Sink& err) {
  const Found file = LookPath(command.name);
  if (file.error != 0) return notFound(command.name, file.error);
  const Clock::time_point deadline = ClampToCall(command.deadline);
  const std::stop_token callStop = CurrentCall().stop.get_token();
  if (command.stop.stop_requested() || callStop.stop_requested()) {
    return {Ended::Outcome::Stopped, "its call stopped it before it started"};
  }
  if (Clock::now() >= deadline) {
    return {Ended::Outcome::TooLate, "its deadline had passed before it could start"};
  }
  stopWatch stops;
  if (const int error = stops.Watch(command.stop, callStop)) {
    return notStarted("its stop could not be watched: " + SystemError(error));
  }
  Fd pipes[2];
  Fd writeEnds[2];
  if (const int error = makePipes(pipes, writeEnds)) {
    return notStarted("no pipe could be made for its output: " + SystemError(error));
  }
  SpawnSetup setup;
  if (const int error = setup.Prepare(writeEnds[0].get(), writeEnds[1].get())) {
    return notStarted("its start could not be prepared: " + SystemError(error));
  }

  std::vector<std::string> argvStrings;
  argvStrings.reserve(command.args.size() + 1);
  argvStrings.push_back(file.path);
  argvStrings.insert(argvStrings.end(), command.args.begin(), command.args.end());
  const auto argv = pointers(argvStrings);
  const auto envp = command.environment ? pointers(*command.environment) : std::vector<char*>();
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
      return notStarted(SystemError(error));
    case GroupEntry::Start::Ending:
      return notStarted("the server is ending");
  }
  // Only the child holds the write ends now, so each output ends with it.
  writeEnds[0].reset();
  writeEnds[1].reset();
  return follow(entry, pipes, out, err, deadline, stops.Descriptor());
}

}  // namespace stdio::sys
