// The command runner with real processes: how a command ends (exit, signal,
// deadline, a sink that takes no more, output held by a descendant), the
// look-up of the program, the child's environment, signals, standard input
// and descriptors, the register of running groups, and nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "stdio/sys/call.h"
#include "stdio/sys/command.h"
#include "stdio/sys/proc.h"
#include "stdio/sys/process_groups.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace stdio::sys {
namespace {

using namespace std::chrono_literals;
using Outcome = Ended::Outcome;

using meshtest::endsWithin;
using meshtest::readPid;
using meshtest::ScopedEnv;
using meshtest::TempDir;
using meshtest::writeFile;

// A finished command with everything it wrote and how long it took.
struct Ran {
  Ended ended;
  std::string out;
  std::string err;
  Clock::duration took{};
};

Sink keep(std::string& into) {
  return [&into](std::string_view piece) {
    into.append(piece);
    return true;
  };
}

Ran run(const Command& command) {
  Ran r;
  const auto started = Clock::now();
  r.ended = sys::Run(command, keep(r.out), keep(r.err));
  r.took = Clock::now() - started;
  return r;
}

Ran run(const std::string& name, const std::vector<std::string>& args,
        Clock::duration timeout = 10s) {
  return run({name, args, std::nullopt, Clock::now() + timeout});
}

Ran sh(const std::string& script, Clock::duration timeout = 10s) {
  return run("sh", {"-c", script}, timeout);
}

// Whether the command was reaped, so that its status counts.
bool reaped(const Ended& e) {
  return e.outcome == Outcome::Ran || e.outcome == Outcome::PipesHeld ||
         e.outcome == Outcome::TimedOut || e.outcome == Outcome::Refused;
}

std::optional<int> exitStatus(const Ended& e) {
  if (!reaped(e) || !WIFEXITED(e.status)) return std::nullopt;
  return WEXITSTATUS(e.status);
}

int signalOf(const Ended& e) { return reaped(e) && WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0; }

// Whether the process ends within 5 s, since a kill takes effect a moment
// after it is sent.
bool endsSoon(long pid) { return endsWithin(static_cast<pid_t>(pid), 5s); }

struct EndCase {
  const char* what;
  std::string name;
  std::vector<std::string> args;
  Outcome outcome;
  std::optional<int> exit;  // the exit status, when it exits by itself
  int signal = 0;           // or the signal that ends it
  std::string out = "";
  std::string err = "";
  std::string why = "";
  Clock::duration timeout = 10s;
};

TEST(Run, HowCommandsEnd) {
  TempDir dir;
  writeFile(dir / "plain", "#!/bin/sh\necho ran\n", 0644);
  writeFile(dir / "garbage", "\177ELF but not really", 0755);
  const std::string zeros(3000000, '\0');
  const std::string eightMillion(8000000, '\0');
  const EndCase cases[] = {
      {"exits 0 having printed nothing", "true", {}, Outcome::Ran, 0},
      {"exits 3", "sh", {"-c", "exit 3"}, Outcome::Ran, 3},
      {"exits 255", "sh", {"-c", "exit 255"}, Outcome::Ran, 255},
      {"ends by SIGTERM", "sh", {"-c", "kill -TERM $$"}, Outcome::Ran, std::nullopt, SIGTERM},
      {"ends by SIGKILL", "sh", {"-c", "kill -KILL $$"}, Outcome::Ran, std::nullopt, SIGKILL},
      {"ends by SIGSEGV", "sh", {"-c", "kill -SEGV $$"}, Outcome::Ran, std::nullopt, SIGSEGV},
      {"output exactly, its final newline kept",
       "printf",
       {"a\\nb\\n"},
       Outcome::Ran,
       0,
       0,
       "a\nb\n"},
      {"each argument one argument, no shell",
       "printf",
       {"%s|", "a b", "", "$HOME", "*", ";"},
       Outcome::Ran,
       0,
       0,
       "a b||$HOME|*|;|"},
      {"standard input is the null device", "cat", {}, Outcome::Ran, 0},
      {"both streams, each as written",
       "sh",
       {"-c", "echo out; printf '  it broke \\n\\n' >&2; exit 1"},
       Outcome::Ran,
       1,
       0,
       "out\n",
       "  it broke \n\n"},
      {"far beyond a pipe's buffer on both streams at once",
       "sh",
       {"-c", "head -c 300000 /dev/zero >&2; head -c 3000000 /dev/zero"},
       Outcome::Ran,
       0,
       0,
       zeros,
       zeros.substr(0, 300000)},
      {"eight million bytes on each stream, then a status",
       "sh",
       {"-c", "head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2; exit 7"},
       Outcome::Ran,
       7,
       0,
       eightMillion,
       eightMillion},
      {"a name not on PATH",
       "no-such-program-anywhere",
       {},
       Outcome::NotFound,
       std::nullopt,
       0,
       "",
       "",
       "it is not found on PATH"},
      {"an empty name",
       "",
       {},
       Outcome::NotFound,
       std::nullopt,
       0,
       "",
       "",
       "it is not found on PATH"},
      {"a path that does not exist",
       "/nonexistent/tool",
       {},
       Outcome::NotFound,
       std::nullopt,
       0,
       "",
       "",
       "no such file or directory"},
      {"a path to a file that is not executable",
       dir / "plain",
       {},
       Outcome::NotFound,
       std::nullopt,
       0,
       "",
       "",
       "permission denied"},
      {"a path to a directory",
       "/tmp",
       {},
       Outcome::NotFound,
       std::nullopt,
       0,
       "",
       "",
       "permission denied"},
      {"an executable file that no kernel can run",
       dir / "garbage",
       {},
       Outcome::NotStarted,
       std::nullopt,
       0,
       "",
       "",
       "exec format error"},
      {"a deadline already passed starts nothing",
       "true",
       {},
       Outcome::TooLate,
       std::nullopt,
       0,
       "",
       "",
       "its deadline had passed before it could start",
       -1s},
      {"a deadline that passes: what was printed is kept",
       "sh",
       {"-c", "echo before; echo err >&2; exec sleep 300"},
       Outcome::TimedOut,
       std::nullopt,
       SIGKILL,
       "before\n",
       "err\n",
       "it was killed at its deadline",
       300ms},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = run(c.name, c.args, c.timeout);
    EXPECT_EQ(r.ended.outcome, c.outcome);
    EXPECT_EQ(exitStatus(r.ended), c.exit);
    EXPECT_EQ(signalOf(r.ended), c.signal);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes of output: " << r.out.substr(0, 80);
    EXPECT_TRUE(r.err == c.err) << r.err.size()
                                << " bytes of error output: " << r.err.substr(0, 80);
    EXPECT_EQ(r.ended.why, c.why);
  }
}

TEST(Run, TheDeadlineKillsTheWholeGroup) {
  TempDir dir;
  const Ran r = sh("sleep 300 & echo $! >" + (dir / "grandchild") + "; echo started; wait", 300ms);
  EXPECT_EQ(r.ended.outcome, Outcome::TimedOut);
  EXPECT_EQ(r.out, "started\n");
  const long grandchild = readPid(dir / "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(endsSoon(grandchild)) << "the command's own child outlived the deadline";
  EXPECT_LT(r.took, 2s);
}

// A stop asked from another thread, by the command's own token or by its
// call's, kills the whole group at once; one asked before the start starts
// nothing; the call's deadline holds over a later one of the command.
TEST(Run, AStopOrTheCallsBoundsEndTheWholeGroup) {
  enum class by { own, call, callDeadline };
  const struct {
    const char* what;
    by how;
    Outcome outcome;
    std::string why;
  } cases[] = {
      {"its own stop", by::own, Outcome::Stopped, "its call stopped it, so it was killed"},
      {"its call's stop", by::call, Outcome::Stopped, "its call stopped it, so it was killed"},
      {"its call's deadline", by::callDeadline, Outcome::TimedOut, "it was killed at its deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::stop_source own;
    CallBounds bounds = CallWithin(10s + pipeGrace);
    if (c.how == by::callDeadline) bounds.deadline = Clock::now() + 300ms;
    std::stop_source call = bounds.stop;
    const CallScope scope(std::move(bounds));
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (c.how == by::own) own.request_stop();
      if (c.how == by::call) call.request_stop();
    });
    Command command{"sh",
                    {"-c", "sleep 300 & echo $! >" + (dir / "grandchild") + "; echo started; wait"},
                    std::nullopt,
                    Clock::now() + 10s,
                    own.get_token()};
    const Ran r = run(command);
    stopper.join();
    EXPECT_EQ(r.ended.outcome, c.outcome);
    EXPECT_EQ(r.ended.why, c.why);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(r.took, 2s);
    EXPECT_TRUE(endsSoon(readPid(dir / "grandchild"))) << "the command's child outlived it";

    // Asked already, the next command of the call is not started.
    if (c.how == by::callDeadline) continue;
    const Ran again = run(command);
    EXPECT_EQ(again.ended.outcome, Outcome::Stopped);
    EXPECT_EQ(again.ended.why, "its call stopped it before it started");
    EXPECT_EQ(again.out, "");
  }
}

// A descendant keeps the output open after the command exited: pipeGrace
// more, then the output is closed by force. One in the command's group is
// killed with it; one that left the group is not the runner's to kill. A
// deadline that passes meanwhile is what the command met first.
TEST(Run, OutputHeldByADescendantIsGivenUpTwoSecondsAfterTheExit) {
  const struct {
    const char* what;
    std::string start;  // shell words that start the holder in the background
    Clock::duration timeout;
    Outcome outcome;
    std::string why;
    bool holderKilled;
  } cases[] = {
      {"a child in the group", "sleep 60", 10s, Outcome::PipesHeld,
       "its output stayed open 2s after it exited", true},
      {"a child in a session of its own", "setsid sleep 60", 10s, Outcome::PipesHeld,
       "its output stayed open 2s after it exited", false},
      {"the deadline passes meanwhile", "setsid sleep 60", 300ms, Outcome::TimedOut,
       "it was killed at its deadline", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Ran r =
        sh("echo done; " + c.start + " & echo $! >" + (dir / "holder") + "; exit 0", c.timeout);
    const long holder = readPid(dir / "holder");
    ASSERT_GT(holder, 0);
    EXPECT_EQ(
        c.holderKilled ? endsSoon(holder) : !meshtest::processEnded(static_cast<pid_t>(holder)),
        true);
    ::kill(static_cast<pid_t>(holder), SIGKILL);
    EXPECT_EQ(exitStatus(r.ended), 0);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.ended.outcome, c.outcome);
    EXPECT_EQ(r.ended.why, c.why);
    EXPECT_GE(r.took, pipeGrace);
    EXPECT_LT(r.took, pipeGrace + 1s);
  }
}

// A command that writes without end meets a sink that takes a mebibyte: the
// command is killed with its group at once, and what came after is dropped.
TEST(Run, ASinkThatTakesNoMoreEndsTheCommand) {
  TempDir dir;
  std::string out;
  std::string err;
  const Sink mebibyte = [&out](std::string_view piece) {
    if (out.size() + piece.size() > (1u << 20)) return false;
    out.append(piece);
    return true;
  };
  const auto started = Clock::now();
  const Ended e = sys::Run(
      {"sh",
       {"-c", "echo said >&2; yes >&2 & echo $! >" + (dir / "writer") + "; exec cat /dev/zero"},
       std::nullopt,
       Clock::now() + 10s},
      mebibyte, keep(err));
  EXPECT_EQ(e.outcome, Outcome::Refused);
  EXPECT_EQ(signalOf(e), SIGKILL);
  EXPECT_LE(out.size(), 1u << 20);
  EXPECT_EQ(err.substr(0, 5), "said\n") << "the other stream is still taken";
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(endsSoon(readPid(dir / "writer"))) << "a writer in the group outlived the refusal";
}

TEST(Run, ASinkThatThrowsLeavesNoProcessBehind) {
  TempDir dir;
  std::string out;
  const Sink throwing = [](std::string_view) -> bool { throw std::runtime_error("full"); };
  EXPECT_THROW(
      sys::Run({"sh",
                {"-c", "sleep 300 & echo $! >" + (dir / "child") + "; echo said >&2; wait"},
                std::nullopt,
                Clock::now() + 10s},
               keep(out), throwing),
      std::runtime_error);
  EXPECT_TRUE(endsSoon(readPid(dir / "child"))) << "the command's child outlived the throw";
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the command was not reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Run, ProgramsAreFoundOnPathInOrderWithoutAShell) {
  TempDir dir;
  // Relative entries of PATH, the empty one included, would find these in
  // the working directory.
  writeFile(dir / "tool", "#!/bin/sh\necho from the working directory\n", 0755);
  writeFile(dir / "relative/tool", "#!/bin/sh\necho from the working directory\n", 0755);
  writeFile(dir / "first/tool", "#!/bin/sh\necho not executable\n", 0644);
  writeFile(dir / "second/tool", "#!/bin/sh\necho second \"$0\" \"$@\"\n", 0755);
  writeFile(dir / "third/tool", "#!/bin/sh\necho third\n", 0755);
  ScopedEnv path("PATH", "relative::" + (dir / "first") + ":" + (dir / "second") + ":" +
                             (dir / "third") + ":/usr/bin:/bin");
  const auto workingDirectory = std::filesystem::current_path();
  std::filesystem::current_path(dir / "");
  const Ran r = run("tool", {"a b", "$HOME", ";", "*"});
  std::filesystem::current_path(workingDirectory);
  EXPECT_EQ(exitStatus(r.ended), 0);
  EXPECT_EQ(r.out, "second " + (dir / "second/tool") + " a b $HOME ; *\n");
  EXPECT_EQ(LookPath("tool").path, dir / "second/tool");
  EXPECT_EQ(LookPath("nothing-like-it").error, ENOENT);
}

TEST(Run, TheEnvironmentIsTheCallersOrThisProcesss) {
  ScopedEnv probe("SYS_TEST_PROBE", "x y");
  EXPECT_EQ(sh("echo \"[$SYS_TEST_PROBE]\"").out, "[x y]\n");
  const Ran given =
      run({"env", {}, std::vector<std::string>{"A=1", "B=two=2"}, Clock::now() + 10s});
  EXPECT_EQ(given.out, "A=1\nB=two=2\n");
}

// The descriptors a child that lists its own may show: 0, 1 and 2, those this
// process leaves open across exec, and the lowest free one for the listing.
std::set<std::string> inheritable() {
  std::set<int> fds{0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  int listing = 0;
  while (fds.contains(listing)) ++listing;
  fds.insert(listing);
  std::set<std::string> names;
  for (const int fd : fds) names.insert(std::to_string(fd));
  return names;
}

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(Run, TheChildStartsCleanInAGroupOfItsOwn) {
  // Whatever this process blocks, handles or ignores does not reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, oldHup{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  const Ran r =
      sh("grep -E '^(SigBlk|SigIgn):' /proc/self/status; readlink /proc/self/fd/0; "
         "cut -d' ' -f1,5 /proc/self/stat; echo $$");
  const Ran fds = run("ls", {"/proc/self/fd"});
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_EQ(exitStatus(r.ended), 0) << r.err;
  std::istringstream lines(r.out);
  std::string blocked, ignored, stdinPath, pidAndGroup, shellPid;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::getline(lines, stdinPath);
  std::getline(lines, pidAndGroup);
  std::getline(lines, shellPid);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // The C library keeps the signals below SIGRTMIN that it reserves for
  // itself ignored in a spawned child; no program can use them. Every other
  // signal starts with its default disposition.
  unsigned long long reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u);
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & ~reserved, 0u) << ignored;
  EXPECT_EQ(stdinPath, "/dev/null");
  // cut runs in the shell's group, and the shell leads it.
  EXPECT_EQ(pidAndGroup.substr(pidAndGroup.find(' ') + 1), shellPid);
  EXPECT_NE(shellPid, std::to_string(::getpgrp()));
  EXPECT_EQ(linesOf(fds.out), inheritable()) << "the runner's own descriptors leaked";
}

// A pipe that cannot be made is a command that did not start.
TEST(Run, NoDescriptorForItsOutputStartsNothing) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  for (const int room : {1, 3}) {  // no room for the first pipe, or for the second
    SCOPED_TRACE(room);
    // The limit below which exactly room descriptors are free.
    int limit = 0;
    for (int free = 0; free < room; ++limit) free += ::fcntl(limit, F_GETFD) < 0;
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const Ran r = run("true", {});
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r.ended.outcome, Outcome::NotStarted);
    EXPECT_EQ(r.ended.why, "no pipe could be made for its output: too many open files");
  }
}

// With SIGCHLD ignored the kernel collects the child itself: its end is lost
// to the runner, which says so rather than invent a status.
TEST(Run, AnEndCollectedElsewhereIsLost) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  const Ran r = sh("echo out");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.ended.outcome, Outcome::Lost);
  EXPECT_EQ(r.ended.why, "its end could not be collected: no child processes");
  EXPECT_EQ(r.out, "out\n");
}

// A running command's group is in the register: a server that ends kills
// it, and starts nothing afterwards. In a child process, since the register
// closes for good.
TEST(RunDeathTest, TheRegisterKillsRunningCommandsAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Ran running;
        std::thread command([&running] { running = sh("exec sleep 60", 30s); });
        std::this_thread::sleep_for(300ms);
        KillRunningGroups();
        command.join();
        const Ran refused = run("true", {});
        const bool ok = signalOf(running.ended) == SIGKILL && running.took < 5s &&
                        refused.ended.outcome == Outcome::NotStarted &&
                        refused.ended.why == "the server is ending";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Commands started on several threads while the server ends: each start is
// refused or its command killed, whichever side of the end it falls on, so
// no run waits for its own deadline. In a child process for each moment of
// the end, since the register closes for good.
TEST(RunDeathTest, StartsThatRaceTheEndAreRefusedOrKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto endAfter : {0ms, 1ms, 3ms, 10ms}) {
    SCOPED_TRACE(endAfter.count());
    EXPECT_EXIT(
        {
          constexpr int threads = 8;
          Ran last[threads];
          std::vector<std::thread> starters;
          for (Ran& mine : last) {
            starters.emplace_back([&mine] {
              do {
                mine = run("sleep", {"60"}, 30s);
              } while (mine.ended.outcome != Outcome::NotStarted);
            });
          }
          std::this_thread::sleep_for(endAfter);
          const auto ended = Clock::now();
          KillRunningGroups();
          for (std::thread& t : starters) t.join();
          bool ok = Clock::now() - ended < 10s;
          for (const Ran& r : last) ok = ok && r.ended.why == "the server is ending";
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::string children() {
  std::string all;
  for (const auto& task : entries("/proc/self/task")) {
    if (task[0] == '.') continue;
    all += meshtest::readFile("/proc/self/task/" + task + "/children");
  }
  return all;
}

TEST(Run, AThousandRunsLeaveNoDescriptorAndNoChildBehind) {
  const auto fdsBefore = entries("/proc/self/fd");
  const auto childrenBefore = children();
  std::map<std::string, int> seen;
  const Sink refuseAll = [](std::string_view) { return false; };
  std::string ignored;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 10) {
      case 0:
        // A start slower than the deadline is too late for it.
        switch (run("sleep", {"5"}, 5ms).ended.outcome) {
          case Outcome::TimedOut:
          case Outcome::TooLate:
            ++seen["timed out"];
            break;
          default:
            break;
        }
        break;
      case 1:
        seen["refused"] +=
            sys::Run({"yes", {}, std::nullopt, Clock::now() + 10s}, refuseAll, keep(ignored))
                .outcome == Outcome::Refused;
        break;
      case 2:
        seen["not found"] += run("no-such-program-anywhere", {}).ended.outcome == Outcome::NotFound;
        break;
      case 3:
        seen["big"] += run("head", {"-c", "300000", "/dev/zero"}).out.size() == 300000;
        break;
      case 4:
        seen["failed"] += exitStatus(run("false", {}).ended) == 1;
        break;
      default:
        seen["true"] += exitStatus(run("true", {}).ended) == 0;
    }
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"big", 100},
                                              {"failed", 100},
                                              {"not found", 100},
                                              {"refused", 100},
                                              {"timed out", 100},
                                              {"true", 500}}));
  EXPECT_EQ(entries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(children(), childrenBefore);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace stdio::sys
