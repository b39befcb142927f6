#include "stdio/linereader.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "stdio/sys/files.h"

namespace stdio {

namespace {

constexpr std::size_t smallRest = std::size_t{64} << 10;

// The buffer is a private mapping: pages that the input never reaches cost no
// memory, and growing moves pages instead of copying bytes.
char* mapBuffer(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

Error outOfMemory() { return Error::New("no memory for the input line buffer"); }

}  // namespace

lineReader::lineReader(int fd) : fd_(fd), buf_(mapBuffer(initialSize)) {}

lineReader::~lineReader() {
  if (buf_ != nullptr) munmap(buf_, size_);
}

std::string_view lineReader::take(std::size_t stop, std::size_t next) {
  std::string_view line(buf_ + start_, stop - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = scanned_ = next;
  return line;
}

bool lineReader::HasMore() const {
  return atEnd_ ||
         (buf_ != nullptr && std::memchr(buf_ + scanned_, '\n', end_ - scanned_) != nullptr);
}

bool lineReader::Next(std::string_view& line, Error& err) {
  if (buf_ == nullptr) {
    err = outOfMemory();
    return false;
  }
  for (;;) {
    const void* lf = std::memchr(buf_ + scanned_, '\n', end_ - scanned_);
    if (lf != nullptr) {
      const auto stop = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_);
      line = take(stop, stop + 1);
      return true;
    }
    scanned_ = end_;
    if (atEnd_) {
      if (start_ == end_) return false;
      line = take(end_, end_);
      return true;
    }
    // Bytes of the current line move to the front when that is cheap, so
    // that a session of short lines keeps to the first pages, or when the
    // buffer is full.
    if (start_ > 0 && (end_ == size_ || end_ - start_ <= smallRest)) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ == size_) {
      if (size_ == maxSize) {
        err = Error::New("an input line is too long: more than " + std::to_string(maxSize - 1) +
                         " bytes before its line end");
        return false;
      }
      void* grown = mremap(buf_, size_, size_ * 2, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        err = outOfMemory();
        return false;
      }
      buf_ = static_cast<char*>(grown);
      size_ *= 2;
      // A line this long fills megabytes: in huge pages it takes a few page
      // faults instead of one every 4 KiB, which cost more than reading it.
      madvise(buf_, size_, MADV_HUGEPAGE);
    }
    const ssize_t n = ::read(fd_, buf_ + end_, size_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A host that gave us a non-blocking input: wait for more.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      err = Error::New("reading the input failed: " + sys::SystemError(errno));
      return false;
    }
    if (n == 0) atEnd_ = true;
    end_ += static_cast<std::size_t>(n);
  }
}

}  // namespace stdio
