// The line reader of the read loop: reads a descriptor in large pieces and
// yields one line at a time, without its LF and without one CR before it.
#pragma once

#include <cstddef>
#include <string_view>

#include "stdio/error.h"

namespace stdio {

class lineReader {
 public:
  // The buffer starts at 1 MiB, so that ordinary messages never make it grow,
  // and doubles for longer lines up to 16 MiB, a line end included.
  static constexpr std::size_t initialSize = std::size_t{1} << 20;
  static constexpr std::size_t maxSize = std::size_t{1} << 24;

  explicit lineReader(int fd);
  ~lineReader();
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next line, valid until the next call. False at the end of input, and
  // then err holds the error if reading failed or a line was too long.
  bool Next(std::string_view& line, Error& err);

  // Whether the next call of Next has something to give without reading:
  // another whole line, or the end of input.
  bool HasMore() const;

 private:
  std::string_view take(std::size_t stop, std::size_t next);

  int fd_;
  char* buf_;  // mapped; nullptr when the mapping failed
  std::size_t size_ = initialSize;
  std::size_t start_ = 0;    // the first byte of the current line
  std::size_t scanned_ = 0;  // bytes before this hold no LF of the current line
  std::size_t end_ = 0;      // the end of the bytes read
  bool atEnd_ = false;       // the input has ended
};

}  // namespace stdio
