#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "varrow.h"

namespace varrow {
namespace {

using ::testing::ElementsAre;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
using testing::writeScript;

Context within(std::chrono::milliseconds timeout) { return Context{}.WithTimeout(timeout); }

struct RunCase {
  const char* what;
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

TEST(ExecRunner, OutputsAndFailures) {
  const RunCase cases[] = {
      {"nothing printed", "true", {}, "", ""},
      {"output exactly, final newline kept", "printf", {"a\\nb\\n"}, "a\nb\n", ""},
      {"each argument one argument, no shell",
       "printf",
       {"%s|", "a b", "", "$HOME", "*"},
       "a b||$HOME|*|",
       ""},
      {"standard input is the null device", "cat", {}, "", ""},
      {"error output trimmed into the message",
       "sh",
       {"-c", "echo out; printf '  it broke \\n\\n' >&2; exit 1"},
       "",
       "sh: it broke"},
      {"failure without error output",
       "sh",
       {"-c", "echo out; exit 2"},
       "",
       "sh exited with status 2"},
      {"error output of a successful command is not an error",
       "sh",
       {"-c", "echo warn >&2; echo fine"},
       "fine\n",
       ""},
      {"ended by a signal",
       "sh",
       {"-c", "kill -SEGV $$"},
       "",
       "sh was ended by signal 11 (segmentation fault)"},
      {"not on PATH",
       "varrow-no-such-program",
       {},
       "",
       "varrow-no-such-program cannot be started: it is not found on PATH"},
      {"a path that does not exist",
       "/nonexistent/tool",
       {},
       "",
       "/nonexistent/tool cannot be started: no such file or directory"},
  };
  for (const RunCase& c : cases) {
    const auto [out, err] = execRunner(Context{}, c.name, c.args);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err.message(), c.err) << c.what;
  }
}

TEST(ExecRunner, CollectsLargeOutputsOnBothStreams) {
  // Far beyond a pipe's buffer on both streams at once: neither may stall the child.
  const auto [out, err] = execRunner(
      Context{}, "sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 3000000 /dev/zero"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.size(), 3000000U);
}

TEST(ExecRunner, FindsProgramsOnPathAndPassesTheEnvironment) {
  TempDir dir;
  writeFile(dir / "first/tool", "#!/bin/sh\necho not executable\n", 0644);
  writeScript(dir / "second/tool", "echo \"second $VARROW_PROBE\"\n");
  ScopedEnv path("PATH", "relative:" + dir / "first" + ":" + dir / "second" + ":/usr/bin:/bin");
  ScopedEnv probe("VARROW_PROBE", "x y");
  const auto [out, err] = execRunner(Context{}, "tool", {});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "second x y\n");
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

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(ExecRunner, ChildStartsCleanInItsOwnGroup) {
  // Whatever this process blocks or ignores, the child starts with nothing
  // blocked or ignored, in a group of its own, and sees none of the runner's
  // descriptors.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  sigaction(SIGPIPE, &ignore, &oldPipe);

  const auto blockedText =
      execRunner(Context{}, "sed", {"-n", "s/^SigBlk:\\t//p", "/proc/self/status"});
  const auto ignoredText =
      execRunner(Context{}, "sed", {"-n", "s/^SigIgn:\\t//p", "/proc/self/status"});
  const auto stat = execRunner(Context{}, "cat", {"/proc/self/stat"});
  const auto fds = execRunner(Context{}, "ls", {"/proc/self/fd"});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(std::stoull(blockedText.value, nullptr, 16), 0U);
  // Signals 32 and 33 belong to the C library, which sets them itself.
  EXPECT_EQ(std::stoull(ignoredText.value, nullptr, 16) & 0x7fffffffU, 0U);
  std::istringstream fields(stat.value);
  std::string pid, comm, state, ppid, pgrp;
  fields >> pid >> comm >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(lines(fds.value), inheritable());
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.find(") Z ") != std::string::npos;
}

TEST(ExecRunner, KillsTheWholeGroupAtTheDeadline) {
  TempDir dir;
  const std::string pidFile = dir / "grandchild";
  const auto [out, err] =
      execRunner(within(std::chrono::milliseconds(300)), "sh",
                 {"-c", "sleep 60 & echo $! > " + pidFile + "; echo started; wait"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.message(), "sh was killed at its deadline");

  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 500 && !gone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone(grandchild)) << "the command's own child outlived the deadline";
}

TEST(ExecRunner, DeadlineFailureCarriesWhatTheCommandSaid) {
  const auto [out, err] = execRunner(within(std::chrono::milliseconds(300)), "sh",
                                     {"-c", "echo waiting >&2; sleep 60"});
  EXPECT_EQ(err.message(), "sh: waiting");
}

TEST(ExecRunner, OutputHeldOpenAfterTheCommandEndsStopsAtTheDeadline) {
  // The command ends at once and well, but leaves a process in another group
  // holding its output open: the answer still comes at the deadline.
  const auto [out, err] = execRunner(within(std::chrono::milliseconds(300)), "sh",
                                     {"-c", "echo done; setsid sleep 5 & exit 0"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "done\n");
}

TEST(ExecRunner, TenSecondsAtMostWithoutDeadlineOfTheCaller) {
  const auto started = std::chrono::steady_clock::now();
  const auto [out, err] = execRunner(Context{}, "sleep", {"30"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err.message(), "sleep was killed at its deadline");
  EXPECT_GE(took, std::chrono::seconds(10));
}

TEST(ExecRunner, ReapsEveryChild) {
  execRunner(Context{}, "true", {});
  execRunner(Context{}, "false", {});
  execRunner(within(std::chrono::milliseconds(50)), "sleep", {"5"});
  execRunner(Context{}, "varrow-no-such-program", {});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Running, NamesFromAProcessTableOnceEachInByteOrder) {
  TempDir proc;
  writeFile(proc / "1/comm", "bash\n");
  writeFile(proc / "22/comm", "  bash \n");
  writeFile(proc / "3/comm", "Xorg\n");
  writeFile(proc / "40/comm", "i3\n");
  writeFile(proc / "self/comm", "self\n");
  writeFile(proc / "abc/comm", "abc\n");
  writeFile(proc / "5/status", "no comm here\n");
  EXPECT_THAT(runningIn(proc.path()), ElementsAre("Xorg", "bash", "i3"));
  EXPECT_TRUE(runningIn(proc / "missing").empty());
}

TEST(Running, ReadsTheRealProcessTable) {
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  const auto names = running();
  EXPECT_THAT(names, ::testing::Contains(self));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace varrow
