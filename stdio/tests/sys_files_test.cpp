// Bounded reads, the wording of system errors and the process table: files
// laid out like /proc, and the real one with a process that has ended but
// was not collected.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "stdio/sys/files.h"
#include "stdio/sys/proc.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace stdio::sys {
namespace {

using meshtest::readFile;
using meshtest::TempDir;
using meshtest::writeFile;

TEST(SystemError, LowerCaseAtItsStartButForAnAcronym) {
  EXPECT_EQ(SystemError(ENOENT), "no such file or directory");
  EXPECT_EQ(SystemError(EMFILE), "too many open files");
  EXPECT_EQ(SystemError(EDOTDOT), "RFS specific error");
  EXPECT_EQ(SystemError(100000), "error 100000");
}

TEST(ReadAtMost, StopsAtTheLimitOrTheEnd) {
  TempDir dir;
  writeFile(dir / "ten", "0123456789");
  const struct {
    std::size_t limit;
    std::string bytes;
  } cases[] = {{0, ""}, {4, "0123"}, {10, "0123456789"}, {11, "0123456789"}};
  for (const auto& c : cases) {
    const Fd file = OpenForReading(dir / "ten");
    ASSERT_TRUE(file);
    const ReadBytes read = ReadAtMost(file.get(), c.limit);
    EXPECT_EQ(read.bytes, c.bytes) << c.limit;
    EXPECT_EQ(read.error, 0) << c.limit;
  }

  // Beyond a read's buffer, and from where the descriptor stands.
  const std::string big(200000, 'x');
  writeFile(dir / "big", "ab" + big);
  const Fd file = OpenForReading(dir / "big");
  char two[2];
  ASSERT_EQ(::read(file.get(), two, 2), 2);
  EXPECT_EQ(ReadAtMost(file.get(), 1 << 20).bytes, big);
}

TEST(ReadAtMost, FailuresAndFilesThatAreNoFiles) {
  TempDir dir;
  const Fd directory = OpenForReading(dir.path());
  ASSERT_TRUE(directory);
  EXPECT_EQ(ReadAtMost(directory.get(), 100).error, EISDIR);
  EXPECT_FALSE(OpenForReading(dir / "missing"));

  // A FIFO without a writer opens and reads as empty, without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Fd fifo = OpenForReading(dir / "fifo");
  ASSERT_TRUE(fifo);
  const ReadBytes read = ReadAtMost(fifo.get(), 100);
  EXPECT_EQ(read.bytes, "");
  EXPECT_EQ(read.error, 0);
  EXPECT_NE(::fcntl(fifo.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ProcTable, ListsProcessIdsAndOpensTheirFiles) {
  TempDir proc;
  for (const char* entry : {"1", "22", "self", "abc", "3x", "0040"}) {
    writeFile(proc / (std::string(entry) + "/comm"), std::string(entry) + "\n");
  }
  writeFile(proc / "stat", "btime 1\n");
  ProcTable table(proc.path());
  ASSERT_TRUE(table.Open());
  auto ids = table.Processes();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0040", "1", "22"}));
  EXPECT_EQ(ReadAtMost(table.OpenFile("22/comm").get(), 100).bytes, "22\n");
  EXPECT_FALSE(table.OpenFile("5/comm"));

  // A name as the kernel writes it, trimmed; none when it cannot be read.
  writeFile(proc / "1/comm", "  bash \n");
  std::filesystem::create_directories(proc / "7/comm");
  EXPECT_EQ(table.NameOf("22"), "22");
  EXPECT_EQ(table.NameOf("1"), "bash");
  EXPECT_EQ(table.NameOf("5"), std::nullopt);
  EXPECT_EQ(table.NameOf("7"), std::nullopt);

  ProcTable missing(proc / "missing");
  EXPECT_FALSE(missing.Open());
  EXPECT_TRUE(missing.Processes().empty());
  EXPECT_FALSE(missing.OpenFile("1/comm"));
}

TEST(StateOf, TheFieldAfterTheLastParenthesis) {
  const struct {
    std::string stat;
    std::optional<char> state;
  } cases[] = {
      {"4242 (sleep) S 1 1 0 0 -1 4194304", 'S'},
      {"4242 (a) (b) Z 1 1 0", 'Z'},
      {"4242 (x) Z", 'Z'},
      {"4242 (tab\tname)\tR\t1", 'R'},
      {"4242 (x)Z 1", 'Z'},
      {"4242 (x) ZZ 1", std::nullopt},
      {"4242 (x)", std::nullopt},
      {"4242 (x)   ", std::nullopt},
      {"4242 x S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateOf(c.stat), c.state) << c.stat;
    EXPECT_EQ(HasEnded(c.stat), c.state == 'Z') << c.stat;
  }
}

std::string statOf(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/stat"); }

TEST(StateOf, ARealProcessBeforeAndAfterItExits) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = meshtest::startProcess({"/bin/sh", "-c", "read never"}, {.input = in[0]});
  ::close(in[0]);
  EXPECT_FALSE(HasEnded(statOf(pid)));
  ::close(in[1]);  // the shell's read ends, and so does the shell
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(HasEnded(statOf(pid))) << statOf(pid);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
}  // namespace stdio::sys
