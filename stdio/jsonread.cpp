#include "stdio/jsonread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stdio/wiretext.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stdio::jsonread {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
  if (s.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether the text between a string's quotes stands for itself: no escape,
// nothing beyond ASCII.
bool isPlain(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
}

// Whether a byte of a string ends it, starts an escape or may not stand in it.
bool needsAttention(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

void skipSpace(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
}

// The position of the first byte at or after pos that needs attention in a
// string ('"', '\\' or a control character), or the end of s. Bytes are
// tested eight at a time: in each word the lowest flagged byte is exact
// (only bytes above a true hit can be flagged falsely), so the position is
// found without a second look at each byte.
std::size_t skipPlain(std::string_view s, std::size_t pos) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine allows, which long strings
  // (a padded line, a large argument) are made of.
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i lastControl16 = _mm_set1_epi8(0x1F);
  while (s.size() - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl16), v);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)), control);
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(mask));
    }
    pos += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  while (s.size() - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + pos, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t flagged =
        ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
    if ((flagged & highs) != 0)
      return pos + static_cast<std::size_t>(std::countr_zero(flagged & highs)) / 8;
    pos += 8;
  }
  while (pos < s.size() && !needsAttention(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// Checks the string starting at the quote at s[pos] and moves past it.
bool scanString(std::string_view s, std::size_t& pos) {
  ++pos;
  while (pos < s.size()) {
    pos = skipPlain(s, pos);
    if (pos == s.size()) break;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') return false;  // a control character
    if (++pos == s.size()) return false;
    switch (s[pos]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos;
        break;
      case 'u':
        if (hex4(s, pos + 1) < 0) return false;
        pos += 5;
        break;
      default:
        return false;
    }
  }
  return false;
}

bool scanDigits(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos > start;
}

bool scanNumber(std::string_view s, std::size_t& pos) {
  if (s[pos] == '-') ++pos;
  if (pos == s.size()) return false;
  if (s[pos] == '0') {
    ++pos;
  } else if (!scanDigits(s, pos)) {
    return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!scanDigits(s, pos)) return false;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!scanDigits(s, pos)) return false;
  }
  return true;
}

bool scanWord(std::string_view s, std::size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

// Moves past the string whose opening quote is at s[pos], in valid text.
void skipString(std::string_view s, std::size_t& pos) {
  ++pos;
  while ((pos = skipPlain(s, pos), s[pos] != '"')) pos += s[pos] == '\\' ? 2 : 1;
  ++pos;
}

// Moves past the value at s[pos], in valid text, without recursion.
void skipValue(std::string_view s, std::size_t& pos) {
  const char first = s[pos];
  if (first == '"') {
    skipString(s, pos);
    return;
  }
  if (first != '{' && first != '[') {
    while (pos < s.size() && !isSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') {
      ++pos;
    }
    return;
  }
  std::size_t depth = 0;
  do {
    const char c = s[pos];
    if (c == '"') {
      skipString(s, pos);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++pos;
  } while (depth > 0);
}

// Appends the string whose opening quote is at s[pos] (valid text) and moves
// past it, with invalid UTF-8 read as U+FFFD. In wire form it adds the wire's
// escapes and keeps every escape as it was, so that an echoed id comes back
// as sent; in strict form lone surrogate escapes become U+FFFD too.
void rewriteString(std::string& out, std::string_view s, std::size_t& pos, bool wire) {
  out += '"';
  ++pos;
  for (;;) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') break;
    if (c == '\\' && s[pos + 1] == 'u' && !wire) {
      const long code = hex4(s, pos + 2);
      const bool high = code >= 0xD800 && code <= 0xDBFF;
      const bool low = code >= 0xDC00 && code <= 0xDFFF;
      if (high && s.substr(pos + 6, 2) == "\\u") {
        const long next = hex4(s, pos + 8);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(s, pos, 12);
          pos += 12;
          continue;
        }
      }
      if (high || low) {
        out += "\\ufffd";
      } else {
        out.append(s, pos, 6);
      }
      pos += 6;
    } else if (c == '\\') {
      out.append(s, pos, 2);
      pos += 2;
    } else if (c >= 0x80 || (wire && wiretext::NeedsCare(c))) {
      pos += wire ? wiretext::AppendWireChar(out, s, pos) : wiretext::AppendValidChar(out, s, pos);
    } else {
      out += static_cast<char>(c);
      ++pos;
    }
  }
  out += '"';
  ++pos;
}

// Appends the number at s[pos] (valid text) and moves past it; for strict
// parsers one beyond the range of a double becomes null, the value that
// lenient readers give it.
void rewriteNumber(std::string& out, std::string_view s, std::size_t& pos, bool strict) {
  const std::size_t start = pos;
  while (pos < s.size() && !isSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') {
    ++pos;
  }
  const std::string number(s.substr(start, pos - start));
  if (strict && std::isinf(std::strtod(number.c_str(), nullptr))) {
    out += "null";
  } else {
    out += number;
  }
}

std::string rewrite(std::string_view s, bool compact) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"') {
      rewriteString(out, s, pos, compact);
    } else if (c == '-' || isDigit(c)) {
      rewriteNumber(out, s, pos, !compact);
    } else {
      if (!compact || !isSpace(c)) out += c;
      ++pos;
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether each open container is an object (true) or an array, by depth.
// Words are set as the depth first reaches them, so that a scan of flat
// text costs no clearing.
class containerStack {
 public:
  bool Push(bool object) {
    if (depth_ == maxDepth) return false;
    std::uint64_t& word = words_[depth_ / 64];
    if (depth_ % 64 == 0) word = 0;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    word = object ? word | bit : word & ~bit;
    ++depth_;
    return true;
  }
  void Pop() { --depth_; }
  bool Empty() const { return depth_ == 0; }
  bool InObject() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

 private:
  std::array<std::uint64_t, (maxDepth + 63) / 64> words_;
  std::size_t depth_ = 0;
};

// Checks the value that starts at s[pos] and returns the position after it,
// or npos when it is not valid.
std::size_t scanValue(std::string_view s, std::size_t pos) {
  containerStack open;
  for (;;) {
    // A value starts at pos.
    if (pos == s.size()) return std::string_view::npos;
    const char c = s[pos];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (!open.Push(c == '{')) return std::string_view::npos;
      ++pos;
      skipSpace(s, pos);
      if (pos < s.size() && s[pos] == (c == '{' ? '}' : ']')) {
        open.Pop();
        ++pos;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if (!scanString(s, pos)) return std::string_view::npos;
    } else if (c == 't') {
      if (!scanWord(s, pos, "true")) return std::string_view::npos;
    } else if (c == 'f') {
      if (!scanWord(s, pos, "false")) return std::string_view::npos;
    } else if (c == 'n') {
      if (!scanWord(s, pos, "null")) return std::string_view::npos;
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber(s, pos)) return std::string_view::npos;
    } else {
      return std::string_view::npos;
    }
    // After a value, or right after an opening bracket (opened).
    for (;;) {
      if (open.Empty()) return pos;
      skipSpace(s, pos);
      if (opened) {
        opened = false;
      } else if (pos < s.size() && s[pos] == ',') {
        ++pos;
        skipSpace(s, pos);
      } else if (pos < s.size() && s[pos] == (open.InObject() ? '}' : ']')) {
        open.Pop();
        ++pos;
        continue;
      } else {
        return std::string_view::npos;
      }
      if (open.InObject()) {
        if (pos == s.size() || s[pos] != '"' || !scanString(s, pos)) return std::string_view::npos;
        skipSpace(s, pos);
        if (pos == s.size() || s[pos] != ':') return std::string_view::npos;
        ++pos;
        skipSpace(s, pos);
      }
      break;
    }
  }
}

}  // namespace

bool Valid(std::string_view s) {
  std::size_t pos = 0;
  skipSpace(s, pos);
  pos = scanValue(s, pos);
  if (pos == std::string_view::npos) return false;
  skipSpace(s, pos);
  return pos == s.size();
}

CheckedMembers::CheckedMembers(std::string_view text) : text_(text) {
  skipSpace(text_, pos_);
  if (pos_ == text_.size() || text_[pos_] != '{') {
    state_ = state::invalid;
    return;
  }
  ++pos_;
  skipSpace(text_, pos_);
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    finish();
  }
}

void CheckedMembers::finish() {
  skipSpace(text_, pos_);
  state_ = pos_ == text_.size() ? state::valid : state::invalid;
}

bool CheckedMembers::Next(std::string_view& name, std::string_view& value) {
  if (state_ != state::reading) return false;
  std::size_t start = pos_;
  if (pos_ == text_.size() || text_[pos_] != '"' || !scanString(text_, pos_)) {
    state_ = state::invalid;
    return false;
  }
  name = text_.substr(start, pos_ - start);
  skipSpace(text_, pos_);
  if (pos_ == text_.size() || text_[pos_] != ':') {
    state_ = state::invalid;
    return false;
  }
  ++pos_;
  skipSpace(text_, pos_);
  start = pos_;
  pos_ = scanValue(text_, pos_);
  if (pos_ == std::string_view::npos) {
    state_ = state::invalid;
    return false;
  }
  value = text_.substr(start, pos_ - start);
  skipSpace(text_, pos_);
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    skipSpace(text_, pos_);
  } else if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    finish();
  } else {
    state_ = state::invalid;
    return false;
  }
  return true;
}

Kind KindOf(std::string_view value) {
  std::size_t pos = 0;
  skipSpace(value, pos);
  switch (value[pos]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

Members::Members(std::string_view object) : text_(object) {
  skipSpace(text_, pos_);
  ++pos_;  // the opening brace
}

bool Members::Next(std::string_view& name, std::string_view& value) {
  skipSpace(text_, pos_);
  if (text_[pos_] == '}') return false;
  if (text_[pos_] == ',') {
    ++pos_;
    skipSpace(text_, pos_);
  }
  std::size_t start = pos_;
  skipString(text_, pos_);
  name = text_.substr(start, pos_ - start);
  skipSpace(text_, pos_);
  ++pos_;  // the colon
  skipSpace(text_, pos_);
  start = pos_;
  skipValue(text_, pos_);
  value = text_.substr(start, pos_ - start);
  return true;
}

FoldedName::FoldedName(std::string_view quotedName)
    : text_(quotedName.substr(1, quotedName.size() - 2)) {
  plain_ = isPlain(text_);
  if (plain_) return;
  const std::string name = Unquote(quotedName);
  folded_.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t code;
    i += wiretext::RuneAt(name, i, code);  // Unquote leaves only valid UTF-8
    if (code >= 'A' && code <= 'Z') code = code - 'A' + 'a';
    if (code == 0x212A) code = 'k';  // KELVIN SIGN
    if (code == 0x017F) code = 's';  // LATIN SMALL LETTER LONG S
    wiretext::AppendRune(folded_, code);
  }
}

bool FoldedName::Is(std::string_view field) const {
  if (!plain_) return folded_ == field;
  if (text_.size() != field.size()) return false;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    char c = text_[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

bool NameMatches(std::string_view quotedName, std::string_view field) {
  return FoldedName(quotedName).Is(field);
}

std::string Unquote(std::string_view quoted) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (isPlain(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += wiretext::AppendValidChar(out, s, i);
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t code = static_cast<char32_t>(hex4(s, i));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && s.substr(i, 2) == "\\u") {
          const long low = hex4(s, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        wiretext::AppendRune(out, code);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
        break;
    }
  }
  return out;
}

std::string Compact(std::string_view value) {
  const bool compact = std::none_of(value.begin(), value.end(), [](char c) {
    return isSpace(c) || c == '\\' || wiretext::NeedsCare(static_cast<unsigned char>(c));
  });
  if (compact) return std::string(value);
  return rewrite(value, true);
}

std::string StrictForm(std::string_view value) { return rewrite(value, false); }

}  // namespace stdio::jsonread
