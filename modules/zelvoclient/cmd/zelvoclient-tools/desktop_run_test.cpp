// The desktop layer's policy over the library's command runner, with real
// processes: how each way a command ends becomes an Output's code and error
// and the words of failed, the capped outputs, the child's environment, and
// the clamped timeout. The runner's own behaviour is tested with the library.
#include <gtest/gtest.h>
#include <signal.h>

#include "desktop.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvoclient {
namespace {

using namespace std::chrono_literals;
using meshtest::ScopedEnv;
using meshtest::TempDir;

// The timeout turns into an absolute steady_clock deadline before the program starts, so the time
// a start takes counts against it and a change of the wall clock does not move it.
Output run(std::chrono::milliseconds timeout, const std::vector<std::string>& env,
           const std::string& name, const std::vector<std::string>& args) {
  return execRun(Context{std::chrono::steady_clock::now() + timeout}, env, name, args);
}

// The script runs as the text after -c, so sh itself is the direct child and $$ in a script is its
// pid. The 10s default is a ceiling that the quick scripts never wait for.
Output sh(const std::string& script, std::chrono::milliseconds timeout = 10s,
          const std::vector<std::string>& env = {}) {
  return run(timeout, env, "sh", {"-c", script});
}

// Four ways to name nothing runnable: a bare name absent from PATH, a file without execute
// permission, an absent path and an empty name. They share code 127 and ErrNotInstalled.
TEST(ExecRun, ProgramMissingFromPathStartsNothing) {
  TempDir dir;
  meshtest::writeFile(dir / "notexec", "#!/bin/sh\necho ran\n");
  for (const auto& name :
       std::vector<std::string>{"no-such-program-anywhere", dir / "notexec", dir / "absent", ""}) {
    SCOPED_TRACE(name);
    const Output o = run(10s, {}, name, {});
    EXPECT_EQ(o.Code, 127);
    EXPECT_TRUE(o.Err.Is(ErrNotInstalled));
    EXPECT_EQ(o.Stdout + o.Stderr, "");
    EXPECT_FALSE(o.Cut);
  }
  // The message takes the name given to failed, not the one that was run: no-such-dex is run, yet
  // the words speak of dex.
  EXPECT_EQ(failed(run(10s, {}, "no-such-dex", {"--version"}), "dex", {"--version"}).message(),
            "dex is not installed on this machine");
}

TEST(ExecRun, AProgramThatCannotStartDidNotRun) {
  TempDir dir;
  // \177 is the byte 0x7F that opens an ELF header. With the permissions set below, the file
  // passes as executable and the failure comes from exec itself, which tells this 127 apart from
  // that of a missing program.
  meshtest::writeFile(dir / "garbage", "\177ELF but not really");
  std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
  const Output o = run(10s, {}, dir / "garbage", {});
  EXPECT_EQ(o.Code, 127);
  EXPECT_FALSE(o.Err.Is(ErrNotInstalled));
  EXPECT_EQ(failed(o, "garbage", {}).message(), "garbage did not run: exec format error");
}

// A command that ran to an end of its own carries no error, even with a nonzero status. Death by a
// signal is code -1, not the 128 + N a shell would report, such as 143 for SIGTERM.
TEST(ExecRun, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -1}, {"kill -KILL $$", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Output o = sh(c.script);
    EXPECT_EQ(o.Code, c.code);
    EXPECT_FALSE(o.Err);
  }
}

TEST(ExecRun, DeadlineKillsTheWholeGroupAndKeepsWhatWasPrinted) {
  TempDir dir;
  // A non-interactive sh has no job control, so the background sleep stays in its group. The wait
  // keeps sh alive past 300ms, which makes the deadline end the run.
  const Output o = sh(
      "echo before; echo err >&2; sleep 300 & echo $! >" + (dir / "grandchild") + "; wait", 300ms);
  EXPECT_EQ(o.Code, 124);
  EXPECT_TRUE(o.Err.Is(ErrTimedOut));
  EXPECT_EQ(o.Stdout, "before\n");
  EXPECT_EQ(o.Stderr, "err\n");
  // The pid file shows that the script got as far as starting the sleep; without a pid above 0 the
  // check that follows would prove nothing.
  const pid_t grandchild = meshtest::readPid(dir / "grandchild");
  ASSERT_GT(grandchild, 0);
  // A kill takes effect a moment after it is sent.
  EXPECT_TRUE(meshtest::endsWithin(grandchild, 5s))
      << "the grandchild in the group outlived the deadline";
  EXPECT_EQ(failed(o, "sh", {}).message(), "sh gave no answer in time and was ended");
}

TEST(ExecRun, DeadlineAlreadyPassedStartsNothing) {
  // Had true been run to its end, the code would be 0, so 124 comes from the deadline.
  const Output o = execRun(Context{std::chrono::steady_clock::now() - 1s}, {}, "true", {});
  EXPECT_EQ(o.Code, 124);
  EXPECT_TRUE(o.Err.Is(ErrTimedOut));
}

TEST(ExecRun, DescendantHoldingThePipesIsWaitedForTwoSeconds) {
  TempDir dir;
  // The descendant leaves the group, so only the 2 s wait can end the run.
  const auto started = std::chrono::steady_clock::now();
  // sh exits 0 at once, but the sleep inherited both pipes and no end of file arrives. A
  // background child is no group leader, so setsid execs sleep without a fork and $! is the pid of
  // the holder.
  const Output o = sh("echo hello; setsid sleep 300 & echo $! >" + (dir / "holder") + "; exit 0");
  const auto took = std::chrono::steady_clock::now() - started;
  const pid_t holder = meshtest::readPid(dir / "holder");
  // The holder would otherwise live on for 300 seconds. The guard matters because kill with pid 0
  // signals the test's own group, and with -1 every process it may signal.
  if (holder > 0) ::kill(holder, SIGKILL);
  // The status 0 of sh is not passed on, since output that never closed may be incomplete. It is
  // no timeout either, as the 10s deadline was still ahead.
  EXPECT_EQ(o.Code, 127);
  ASSERT_TRUE(o.Err);
  EXPECT_FALSE(o.Err.Is(ErrTimedOut));
  EXPECT_EQ(o.Stdout, "hello\n");
  EXPECT_GE(took, 2s);
  EXPECT_EQ(failed(o, "sh", {"-c", "x"}).message(),
            "sh did not run: its output stayed open 2s after it exited");
}

TEST(ExecRun, EachStreamIsCappedWhileTheChildRunsToItsEnd) {
  // Output of exactly 262144 bytes fills the cap without setting Cut; 300000 bytes go over it. One
  // Cut flag serves both streams, while the other stream keeps its own 5 bytes of "done" and
  // newline.
  struct Case {
    std::string script;
    std::size_t out, err;
    bool cut;
  } cases[] = {
      {"head -c 262144 /dev/zero", mostOutput, 0, false},
      {"head -c 300000 /dev/zero; echo done >&2", mostOutput, 5, true},
      {"head -c 300000 /dev/zero >&2; echo done", 5, mostOutput, true},
      {"head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2; exit 7", mostOutput, mostOutput,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Output o = sh(c.script);
    EXPECT_EQ(o.Stdout.size(), c.out);
    EXPECT_EQ(o.Stderr.size(), c.err);
    EXPECT_EQ(o.Cut, c.cut);
    EXPECT_FALSE(o.Err);
  }
  // Eight million bytes are far more than a pipe holds, so the child reaches its exit 7 because
  // the runner keeps reading, and dropping, after the cap is full.
  EXPECT_EQ(sh("head -c 8000000 /dev/zero; exit 7").Code, 7);
}

TEST(Capped, KeepsTheFirstBytesAndReportsEverythingWritten) {
  capped c;
  EXPECT_EQ(c.write(std::string(mostOutput - 2, 'a')), mostOutput - 2);
  EXPECT_FALSE(c.cut);
  // Room is left for two bytes: "bc" is kept and "d" dropped, yet the result is 3, the length
  // offered. A short count would look like a failed write to the caller.
  EXPECT_EQ(c.write("bcd"), 3u);
  EXPECT_TRUE(c.cut);
  EXPECT_EQ(c.write("e"), 1u);
  EXPECT_EQ(c.b.size(), mostOutput);
  EXPECT_EQ(c.b.substr(mostOutput - 3), "abc");
}

// Values are gathered in a list for each name, so a variable passed twice shows up as two entries
// instead of one hiding the other. With -0, env ends entries with NUL, and a newline inside a
// value does no harm.
std::map<std::string, std::vector<std::string>> childEnv(const std::vector<std::string>& extra) {
  const Output o = run(10s, extra, "env", {"-0"});
  std::map<std::string, std::vector<std::string>> seen;
  std::string_view rest = o.Stdout;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // Without an equals sign eq is npos, and the whole entry becomes the name, so a stray NOEQUALS
    // would be seen by the caller.
    const std::size_t eq = entry.find('=');
    seen[std::string(entry.substr(0, eq))].emplace_back(entry.substr(eq + 1));
    // A last entry without a NUL clears the rest; npos + 1 would wrap to 0 and the loop would not
    // end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return seen;
}

TEST(ExecRun, EnvironmentIsInheritedThenLcAllThenTheCallersEachNameOnce) {
  ScopedEnv inherited("DESKTOP_TEST_INHERITED", "kept");
  ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
  ScopedEnv overridden("DESKTOP_TEST_OVERRIDDEN", "old");

  auto env = childEnv({});
  EXPECT_EQ(env["DESKTOP_TEST_INHERITED"], std::vector<std::string>{"kept"});
  EXPECT_EQ(env["LC_ALL"], std::vector<std::string>{"C"});

  // The caller's LC_ALL beats the C that beat the inherited de_DE. Of two entries with one name
  // the later wins, and its value "a=b" keeps the second equals sign.
  env = childEnv({"LC_ALL=fr_FR.UTF-8", "DESKTOP_TEST_OVERRIDDEN=first",
                  "DESKTOP_TEST_OVERRIDDEN=a=b", "NOEQUALS"});
  EXPECT_EQ(env["LC_ALL"], std::vector<std::string>{"fr_FR.UTF-8"});
  EXPECT_EQ(env["DESKTOP_TEST_OVERRIDDEN"], std::vector<std::string>{"a=b"});
  EXPECT_EQ(env.count("NOEQUALS"), 0u);
  for (const auto& [name, values] : env) EXPECT_EQ(values.size(), 1u) << name;
}

TEST(Cmd, TimeoutIsClampedToTheMachines) {
  Machine m = NewMachine();
  Context seen;
  // The fake Run starts nothing and just records the context that cmd built.
  m.Run = [&](const Context& ctx, const std::vector<std::string>&, const std::string&,
              const std::vector<std::string>&) {
    seen = ctx;
    return Output{};
  };
  struct Case {
    Duration asked, used;
  } cases[] = {{0s, 10s}, {-1s, 10s}, {30s, 10s}, {5s, 5s}, {10s, 10s}};
  for (const auto& c : cases) {
    // cmd reads the clock somewhere between before and after, so the deadline must lie between
    // before + used and after + used, however slow the machine is.
    const auto before = std::chrono::steady_clock::now();
    m.cmd(c.asked, {}, "x", {});
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(seen.deadline, before + c.used) << c.asked.count();
    EXPECT_LE(seen.deadline, after + c.used) << c.asked.count();
  }
}

}  // namespace
}  // namespace zelvoclient
