#include "stdio/sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "stdio/text.h"

namespace stdio::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd has room, or until deadline (none at its maximum): 0,
// ETIMEDOUT, or the errno of the wait.
int awaitRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      // Bounded, so that a long deadline cannot overflow poll's int.
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

// The one loop of WriteAll, SendAll and WriteAllWaiting: put writes what it
// can of the rest, and wait waits for room.
template <class Put, class Wait>
int writeAll(std::string_view data, Put put, Wait wait) {
  while (!data.empty()) {
    const ssize_t n = put(data);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int error = wait()) return error;
  }
  return 0;
}

template <class Put>
int writeAll(int fd, std::string_view data, Clock::time_point deadline, Put put) {
  return writeAll(data, put, [&] { return awaitRoom(fd, deadline); });
}

}  // namespace

std::string SystemError(int error) {
  const char* description = ::strerrordesc_np(error);
  if (!description) return "error " + std::to_string(error);
  return text::LowerInitial(description);
}

std::string RanOutOfMemory(std::string_view who) { return std::string(who) + " ran out of memory"; }

Fd OpenForReading(const std::string& path) { return OpenForReadingAt(AT_FDCWD, path); }

Fd OpenForReadingAt(int dir, const std::string& path) {
  return Fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

RegularFile OpenRegularFile(const std::string& path) {
  RegularFile file;
  file.fd = OpenForReading(path);
  if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0) {
    file.error = errno;
  } else if (!S_ISREG(file.status.st_mode)) {
    file.error = notRegularFile;
  }
  if (file.error != 0) file.fd.reset();
  return file;
}

std::string OpenError(int error) {
  return error == notRegularFile ? "not a regular file" : SystemError(error);
}

std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Reads fd into bytes until its end or limit bytes, asking room(n) before n
// more bytes are kept, first for the whole of a regular file's size: 0, or
// the errno of the read that failed. A room that refuses ends the read.
template <class Room>
int readUpTo(int fd, std::size_t limit, std::string& bytes, Room room) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      !room(std::min(static_cast<std::size_t>(status.st_size), limit))) {
    return 0;
  }
  char buffer[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n > 0) {
      if (!room(static_cast<std::size_t>(n))) return 0;
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

ReadBytes ReadAtMost(int fd, std::size_t limit) {
  ReadBytes read;
  bool sized = false;
  read.error = readUpTo(fd, limit, read.bytes, [&](std::size_t more) {
    if (!sized) read.bytes.reserve(more);
    sized = true;
    return true;
  });
  return read;
}

HeldRead ReadHeld(int fd, std::size_t limit, MemoryBudget& budget) {
  HeldRead read{{}, HeldBytes(budget), 0, {}};
  // Room for more bytes, held first; the old room too while the text moves.
  read.error = readUpTo(fd, limit, read.bytes, [&](std::size_t more) {
    const std::size_t had = read.bytes.capacity();
    if (more <= had - read.bytes.size()) return true;
    const std::size_t room = std::min(limit, std::max(2 * had, read.bytes.size() + more));
    if (!read.held.GrowTo(room + had)) {
      read.refused = budget.RefusalText(room);
      return false;
    }
    read.bytes.reserve(room);
    return true;
  });
  return read;
}

int WriteAll(int fd, std::string_view data) {
  return writeAll(fd, data, Clock::time_point::max(),
                  [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  return writeAll(fd, data, deadline, [fd](std::string_view rest) {
    return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

int WriteAllWaiting(int fd, std::string_view data, bool socket, RoomWait wait) {
  return writeAll(
      data,
      [fd, socket](std::string_view rest) {
        return socket ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                      : ::write(fd, rest.data(), rest.size());
      },
      [&] { return wait.await(wait.context, fd); });
}

}  // namespace stdio::sys
