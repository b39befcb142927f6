// Bounded reads, whole writes, the wording of system errors and the process
// table: files laid out like /proc, and the real one with a process that has
// ended but was not collected.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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
  // No system error has this number, so the text falls back to the number itself.
  EXPECT_EQ(SystemError(100000), "error 100000");
}

TEST(ReadAtMost, StopsAtTheLimitOrTheEnd) {
  TempDir dir;
  writeFile(dir / "ten", "0123456789");
  // Limits below, at and above the ten bytes of the file: a limit beyond the end is no error, just
  // a shorter result.
  const struct {
    std::size_t limit;
    std::string bytes;
  } cases[] = {{0, ""}, {4, "0123"}, {10, "0123456789"}, {11, "0123456789"}};
  for (const auto& c : cases) {
    // Each case opens the file anew, because reading moves the offset and the next case would
    // start where the last one stopped.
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
  // Takes the leading "ab" off, so that exactly the 200000 x's remain. A result with "ab" in it
  // would mean the read went back to the start of the file.
  ASSERT_EQ(::read(file.get(), two, 2), 2);
  EXPECT_EQ(ReadAtMost(file.get(), 1 << 20).bytes, big);
}

TEST(ReadAtMost, FailuresAndFilesThatAreNoFiles) {
  TempDir dir;
  const Fd directory = OpenForReading(dir.path());
  ASSERT_TRUE(directory);
  // A directory can be opened for reading; it is the read that fails, so the error has to come
  // back in the result.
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

// A pipe holding bytes, closed when it goes.
struct HeldPipe {
  HeldPipe() {
    int ends[2];
    // The write end stays open while the pipe is held, so a blocking read past the queued bytes
    // would wait for ever. O_NONBLOCK makes it return at once.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  Fd read, write;
};

TEST(OpenRegularFile, RefusesAnythingElseWithoutReadingIt) {
  TempDir dir;
  writeFile(dir / "file", "text");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "dir");
  // A FIFO and this process's own pipe (as a server's channel is), each
  // holding bytes that a read would take.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // On Linux O_RDWR opens a FIFO without waiting for a peer, and holding it open keeps the queued
  // bytes alive until the final check.
  const Fd fifo(::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(::write(fifo.get(), "queued", 6), 6);
  const HeldPipe channel;
  ASSERT_EQ(::write(channel.write.get(), "queued", 6), 6);
  // Opening this link leads through /proc to the pipe itself, so the refusal is tried on a live
  // pipe reached by a path name.
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(channel.read.get()),
                                  dir / "channel");
  const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir / "socket";
  // The address is zeroed and the copy stops one byte short of the array, so the path stays
  // null-terminated.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // An empty reason means the file must open. The socket has a different reason from the other
  // refusals because open itself fails on it with ENXIO, before its type can be looked at.
  const std::pair<std::string, std::string> cases[] = {
      {"file", ""},
      {"link", ""},
      {"missing", "no such file or directory"},
      {"dir", "not a regular file"},
      {"fifo", "not a regular file"},
      {"channel", "not a regular file"},
      {"socket", "no such device or address"},
  };
  for (const auto& [name, why] : cases) {
    const RegularFile file = OpenRegularFile(dir / name);
    EXPECT_EQ(file.error == 0 ? "" : OpenError(file.error), why) << name;
    EXPECT_EQ(static_cast<bool>(file.fd), why.empty()) << name;
    if (file.fd) {
      EXPECT_EQ(ReadAtMost(file.fd.get(), 100).bytes, "text") << name;
    }
  }
  EXPECT_EQ(ReadAtMost(fifo.get(), 100).bytes, "queued") << "the FIFO's bytes are still there";
  EXPECT_EQ(ReadAtMost(channel.read.get(), 100).bytes, "queued")
      << "the pipe's bytes are still there";
}

// Reads everything from fd until its end.
std::string drain(int fd) {
  std::string all;
  char buffer[65536];
  // A read returns 0 once every write end is closed, and -1 on an error; both end the loop.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(WriteAll, WaitsForRoomOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  // The flag belongs to the write end alone, so the reader still blocks while 3 MiB pass through a
  // much smaller buffer and the writer keeps finding it full.
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] { got = drain(readEnd.get()); });
  const std::string data(3 << 20, 'w');  // many pipes' worth
  EXPECT_EQ(WriteAll(writeEnd.get(), data), 0);
  // Closing the last write end gives the reader its end of file; joining first would wait for
  // ever.
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
}

TEST(SendAll, ASocketThatTakesAllOrNoMoreOrHasGone) {
  using namespace std::chrono_literals;
  const auto pair = [] {
    int fds[2];
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to return a
    // pair.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return std::pair<Fd, Fd>(fds[0], fds[1]);
  };
  const std::string data(3 << 20, 's');  // beyond a socket's buffer

  auto [a, b] = pair();
  std::string got;
  // b is a structured binding, which not every compiler lets a lambda capture by default, so it
  // gets a reference of its own.
  std::thread reader([&, &b = b] { got = drain(b.get()); });
  EXPECT_EQ(SendAll(a.get(), data, std::chrono::steady_clock::now() + 60s), 0);
  a.reset();
  reader.join();
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived";

  // Nobody reads: the deadline ends the wait, though the socket blocks.
  auto [full, unread] = pair();
  const auto started = std::chrono::steady_clock::now();
  // The peer stays open in unread, so the send fills the buffer and runs into its deadline, where
  // a closed peer would give EPIPE.
  EXPECT_EQ(SendAll(full.get(), data, started + 100ms), ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);

  // The peer has gone: an error, not a SIGPIPE that ends this process.
  auto [left, gone] = pair();
  gone.reset();
  EXPECT_EQ(SendAll(left.get(), data, std::chrono::steady_clock::now() + 60s), EPIPE);
}

TEST(ProcTable, ListsProcessIdsAndOpensTheirFiles) {
  TempDir proc;
  // Only names made wholly of digits count as processes: "0040" is listed in spite of its zeros,
  // "3x" is not.
  for (const char* entry : {"1", "22", "self", "abc", "3x", "0040"}) {
    writeFile(proc / (std::string(entry) + "/comm"), std::string(entry) + "\n");
  }
  writeFile(proc / "stat", "btime 1\n");
  ProcTable table(proc.path());
  ASSERT_TRUE(table.Open());
  auto ids = table.Processes();
  // A directory is read in no set order. The ids are strings and sort by character, which puts
  // "0040" before "1".
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0040", "1", "22"}));
  EXPECT_EQ(ReadAtMost(table.OpenFile("22/comm").get(), 100).bytes, "22\n");
  EXPECT_FALSE(table.OpenFile("5/comm"));

  // A name as the kernel writes it, trimmed; none when it cannot be read.
  writeFile(proc / "1/comm", "  bash \n");
  // A directory in place of the file can be opened but not read, so 7 covers a failed read while 5
  // covers a failed open.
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
  // A process name may itself hold spaces and parentheses, so the state is looked for after the
  // last ")". In "4242 (a) (b) Z 1 1 0" the first one would lead to "(b)". The state must also be
  // a single character standing alone, which rules out "ZZ".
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
    // Only Z counts as ended; a text without a readable state counts as not ended.
    EXPECT_EQ(HasEnded(c.stat), c.state == 'Z') << c.stat;
  }
}

std::string statOf(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/stat"); }

TEST(StateOf, ARealProcessBeforeAndAfterItExits) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // The shell blocks reading the pipe. O_CLOEXEC keeps the write end out of it, so closing that
  // end here is enough to end its read.
  const pid_t pid = meshtest::startProcess({"/bin/sh", "-c", "read never"}, {.input = in[0]});
  ::close(in[0]);
  EXPECT_FALSE(HasEnded(statOf(pid)));
  ::close(in[1]);  // the shell's read ends, and so does the shell
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the process uncollected, so its stat file is still there
  // to show Z. A plain wait would remove the entry.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(HasEnded(statOf(pid))) << statOf(pid);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
}  // namespace stdio::sys
