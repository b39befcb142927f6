// Output read in pieces, taken back as whole lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace meshtest {

class LineBuffer {
 public:
  void append(std::string_view piece) { text_.append(piece); }

  // The first whole line without its LF, taken out; none until its LF came.
  std::optional<std::string> take() {
    const std::size_t lf = text_.find('\n', start_);
    if (lf == std::string::npos) return std::nullopt;
    std::string line = text_.substr(start_, lf - start_);
    moveTo(lf + 1);
    return line;
  }

  // Takes the first whole line out without keeping it; false until its LF came.
  bool drop() {
    const std::size_t lf = text_.find('\n', start_);
    if (lf == std::string::npos) return false;
    moveTo(lf + 1);
    return true;
  }

  // Everything not yet taken, whole lines or not.
  std::string_view rest() const { return std::string_view(text_).substr(start_); }
  std::string takeAll() {
    std::string all = text_.substr(start_);
    text_.clear();
    start_ = 0;
    return all;
  }

 private:
  // The taken text is erased only now and then, so that taking many short
  // lines from a long buffer stays linear.
  void moveTo(std::size_t start) {
    start_ = start;
    if (start_ > text_.size() / 2) {
      text_.erase(0, start_);
      start_ = 0;
    }
  }

  std::string text_;
  std::size_t start_ = 0;  // the first byte not yet taken
};

}  // namespace meshtest
