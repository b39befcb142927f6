// Descriptors, bounded reads, whole writes and the wording of system errors,
// as both programs meet them when they read the machine.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stdio/sys/budget.h"

namespace stdio::sys {

// The platform's text for an errno value, lower-case at its start as every
// message is ("no such file or directory"); a text that starts with an
// acronym keeps it.
std::string SystemError(int error);

// How a piece of work that ran out of memory (std::bad_alloc) is worded:
// "who ran out of memory".
std::string RanOutOfMemory(std::string_view who);

// A descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens path for reading: close-on-exec, without becoming the controlling
// terminal, and non-blocking, so that a FIFO in a file's place cannot hold
// the open or the read. The caller checks what it opened before it trusts
// the bytes.
Fd OpenForReading(const std::string& path);
// The same for a path relative to the open directory dir.
Fd OpenForReadingAt(int dir, const std::string& path);

// A file opened for reading that is a regular file, or why not.
struct RegularFile {
  Fd fd;                  // open only when the file is a regular one
  struct stat status {};  // of the opened descriptor
  int error = 0;          // the errno of the open or status that failed, or notRegularFile
};
inline constexpr int notRegularFile = -1;

// Opens path (OpenForReading) and keeps it only when the descriptor it opened
// is a regular file. The check is made on the descriptor, not on the name: a
// FIFO, a socket, a device or a directory in a file's place, or a link to a
// descriptor of this very process (/proc/self/fd/N, the tool channel's pipe)
// is refused before a byte of it is read.
RegularFile OpenRegularFile(const std::string& path);

// The words for RegularFile's error: "not a regular file", or SystemError's.
std::string OpenError(int error);

// The names in the directory at path, "." and ".." left out, in ascending
// byte order; none when it cannot be listed.
std::vector<std::string> ListNames(const std::string& path);

// What a bounded read gave: the bytes, and 0 or the errno of the read that
// failed (the bytes are then those read before it).
struct ReadBytes {
  std::string bytes;
  int error = 0;
};

// Reads fd from where it stands until its end or until limit bytes, whichever
// comes first; what lies beyond limit is left unread. A caller that must know
// whether there was more asks for one byte beyond its own limit.
ReadBytes ReadAtMost(int fd, std::size_t limit);

// What a bounded read gave, its bytes held under a memory budget for as long
// as the record keeps them: the bytes; 0 or the errno of the read that
// failed; and, when the bytes found no room in the budget, the budget's
// reason (the bytes are then those read before).
struct HeldRead {
  std::string bytes;
  HeldBytes held;
  int error = 0;
  std::string refused;
};

// ReadAtMost, holding the bytes' room in budget before it is filled.
HeldRead ReadHeld(int fd, std::size_t limit, MemoryBudget& budget);

// Hands the whole of data to fd with write(2), waiting for room whenever fd
// has none (a non-blocking descriptor): 0, or the errno of the first write
// or wait that failed.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// The same for a socket, never waiting past deadline: sent without blocking
// (MSG_DONTWAIT), so that a full socket cannot hold the write beyond it, and
// without SIGPIPE (MSG_NOSIGNAL), so that a peer that has gone is an error;
// ETIMEDOUT when the deadline came before the room.
[[nodiscard]] int SendAll(int fd, std::string_view data,
                          std::chrono::steady_clock::time_point deadline);

// How WriteAllWaiting waits for room: await(context, fd) returns 0 once the
// write may be tried again, or the errno that ends it.
struct RoomWait {
  int (*await)(void* context, int fd) = nullptr;
  void* context = nullptr;
};

// The same as WriteAll (as SendAll without its deadline for a socket), with
// the wait for room left to the caller: for a writer that watches something
// else while it waits (the tool channel, the end of its input).
[[nodiscard]] int WriteAllWaiting(int fd, std::string_view data, bool socket, RoomWait wait);

}  // namespace stdio::sys
