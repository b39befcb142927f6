// Descriptors and whole-file reads for varrow-tools' units.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace varrow {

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

// Opens path for reading, close-on-exec; O_NONBLOCK so that a FIFO cannot
// hold the open. The caller checks what it opened before it reads.
Fd openForReading(const std::string& path);
// The same, for a path relative to the open directory dir.
Fd openForReadingAt(int dir, const std::string& path);

// Reads fd to its end, appending to out; 0 or the errno of the failed read.
int readAll(int fd, std::string& out);

// The C library's text for an errno value, starting lower-case as our
// messages do.
std::string errnoText(int error);

}  // namespace varrow
