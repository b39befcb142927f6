// varrow-tools' runner: its wording of every way a command ends, its limits
// (10 s, 32 MiB of output, 2 s for output held open), and the process names.
// The runner's own behaviour is tested with the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/files.h"
#include "support/temp_dir.h"
#include "varrow.h"

namespace varrow {
namespace {

using meshtest::TempDir;
using meshtest::writeFile;
using ::testing::ElementsAre;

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
      {"a path to a directory", "/tmp", {}, "", "/tmp cannot be started: permission denied"},
      {"standard output up to its limit",
       "head",
       {"-c", "33554432", "/dev/zero"},
       std::string(mostCommandOutput, '\0'),
       ""},
      {"one byte more than its limit",
       "head",
       {"-c", "33554433", "/dev/zero"},
       "",
       "head wrote more than 32 MiB on its standard output and was ended"},
      {"standard output without end",
       "yes",
       {},
       "",
       "yes wrote more than 32 MiB on its standard output and was ended"},
  };
  for (const RunCase& c : cases) {
    const auto [out, err] = execRunner(Context{}, c.name, c.args);
    EXPECT_EQ(out.Text, c.out) << c.what;
    EXPECT_EQ(err.message(), c.err) << c.what;
  }
}

TEST(ExecRunner, KilledAtTheDeadline) {
  const auto [out, err] = execRunner(within(std::chrono::milliseconds(300)), "sh",
                                     {"-c", "sleep 60 & echo started; wait"});
  EXPECT_EQ(out.Text, "");
  EXPECT_EQ(err.message(), "sh was killed at its deadline");
}

TEST(ExecRunner, DeadlineFailureCarriesWhatTheCommandSaid) {
  const auto [out, err] = execRunner(within(std::chrono::milliseconds(300)), "sh",
                                     {"-c", "echo waiting >&2; sleep 60"});
  EXPECT_EQ(err.message(), "sh: waiting");
}

// The command ends at once and well, but leaves a process holding its output
// open: its answer still counts, and comes 2 s after its end, or at its
// deadline when that passes meanwhile.
TEST(ExecRunner, OutputHeldOpenAfterTheCommandEndsIsItsAnswerTwoSecondsLater) {
  const struct {
    const char* what;
    std::string holder;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"a child in its group", "sleep 60", std::chrono::milliseconds(20000)},
      {"a process of another session", "setsid sleep 5", std::chrono::milliseconds(20000)},
      {"the deadline passes meanwhile", "setsid sleep 5", std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto [out, err] =
        execRunner(within(c.timeout), "sh", {"-c", "echo done; " + c.holder + " & exit 0"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(err) << c.what << ": " << err.message();
    EXPECT_EQ(out.Text, "done\n") << c.what;
    EXPECT_GE(took, std::chrono::seconds(2)) << c.what;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.what;
  }
}

// What varrow-tools reads from outside finds no room in a budget of 1 MiB:
// a command's output and the resolver file each fail with the budget's
// reason, worded as the program words that failure, and give their bytes
// back.
TEST(Budget, OutputAndFilesThatFindNoRoomFailWithTheBudgetsReason) {
  stdio::sys::MemoryBudget& budget = stdio::sys::ProcessBudget();
  const std::size_t limit = budget.Limit();
  budget.SetLimit(std::size_t{1} << 20);
  TempDir dir;
  writeFile(dir / "resolv.conf", std::string(std::size_t{1} << 20, '#'));
  const std::string refusal = "the server's memory budget of 1 MiB has no room for ";

  const auto [out, err] = execRunner(Context{}, "head", {"-c", "4000000", "/dev/zero"});
  EXPECT_TRUE(err.message().starts_with("head was ended: " + refusal)) << err.message();
  Machine m;
  m.ResolvPath = dir / "resolv.conf";
  const std::string resolvers = m.ReadResolvers().err.message();
  EXPECT_TRUE(
      resolvers.starts_with("the resolver file cannot be read: " + m.ResolvPath + ": " + refusal))
      << resolvers;
  EXPECT_EQ(budget.Held(), 0u);

  // A file that fits holds what its report builds from it until the report
  // goes: eight times its bytes, so that a 130 KiB file finds no room.
  writeFile(dir / "resolv.conf", "nameserver 10.0.0.1\n");
  {
    const auto [report, fits] = m.ReadResolvers();
    EXPECT_FALSE(fits) << fits.message();
    EXPECT_EQ(report.Held.Size(), budget.Held());
    EXPECT_GE(budget.Held(), 20 * resolverReportCost);
  }
  EXPECT_EQ(budget.Held(), 0u);
  writeFile(dir / "resolv.conf", std::string(130 << 10, '#'));
  EXPECT_TRUE(m.ReadResolvers().err.message().starts_with(
      "the resolver file cannot be read: " + m.ResolvPath + ": " + refusal));
  EXPECT_EQ(budget.Held(), 0u);
  budget.SetLimit(limit);
}

TEST(ExecRunner, TenSecondsAtMostWithoutDeadlineOfTheCaller) {
  const auto started = std::chrono::steady_clock::now();
  const auto [out, err] = execRunner(Context{}, "sleep", {"30"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err.message(), "sleep was killed at its deadline");
  EXPECT_GE(took, std::chrono::seconds(10));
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
