#include "stdio/jsonread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A name folded for comparison with field names, as Unicode simple case
// folding has it for the letters that fold to lower-case ASCII: ASCII
// capitals lowered, the Kelvin sign read as k and the long s as s. Bytes of
// invalid UTF-8 fold to U+FFFD, as they read.
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t code;
    const std::size_t length = wiretext::RuneAt(name, i, code);
    i += length == 0 ? 1 : length;
    if (length == 0) code = 0xFFFD;
    if (code >= 'A' && code <= 'Z') code = code - 'A' + 'a';
    if (code == 0x212A) code = 'k';  // KELVIN SIGN
    if (code == 0x017F) code = 's';  // LATIN SMALL LETTER LONG S
    wiretext::AppendRune(out, code);
  }
  return out;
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

// Checks the rest of a string from s[pos], a byte that needs attention,
// and moves past the string.
bool scanStringRest(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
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
    pos = skipPlain(s, pos);
  }
  return false;
}

// Checks the string starting at the quote at s[pos] and moves past it. Most
// strings hold no escape, and end at the first byte that needs attention.
bool scanString(std::string_view s, std::size_t& pos) {
  pos = skipPlain(s, pos + 1);
  if (pos < s.size() && s[pos] == '"') {
    ++pos;
    return true;
  }
  return scanStringRest(s, pos);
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
// past it in the wire's form: escapes kept as they were, so that an echoed id
// comes back as sent, the wire's escapes added and invalid UTF-8 read as
// U+FFFD.
void rewriteString(std::string& out, std::string_view s, std::size_t& pos) {
  out += '"';
  ++pos;
  for (;;) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') break;
    if (c == '\\') {
      out.append(s, pos, 2);
      pos += 2;
    } else if (wiretext::NeedsCare(c)) {
      pos += wiretext::AppendWireChar(out, s, pos);
    } else {
      out += static_cast<char>(c);
      ++pos;
    }
  }
  out += '"';
  ++pos;
}

// A valid value without white space outside its strings, and with its
// strings in the wire's form.
std::string compactForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"') {
      rewriteString(out, s, pos);
    } else {
      if (!isSpace(c)) out += c;
      ++pos;
    }
  }
  return out;
}

}  // namespace

namespace {

// Walks over the value that starts at s[pos], checking it, and returns the
// position after it, or npos when it is not valid. It tells sink what it
// meets, in order, so that a sink may build what it reads:
//   bool Open(bool object)  a container opens; false when nesting is too deep
//   void Close()            the innermost open container closes
//   bool Empty() const      whether no container is open
//   bool InObject() const   whether the innermost open container is an object
//   void Name(quoted)       the name of the member whose value comes next
//   void Scalar(kind, text) a string (quoted), number, true, false or null
// It keeps no stack of its own and never recurses: the sink's stack is the
// only one.
template <class Sink>
std::size_t walkValue(std::string_view s, std::size_t pos, Sink& sink) {
  for (;;) {
    // A value starts at pos.
    if (pos == s.size()) return std::string_view::npos;
    const char c = s[pos];
    const std::size_t start = pos;
    bool opened = false;
    if (c == '{' || c == '[') {
      if (!sink.Open(c == '{')) return std::string_view::npos;
      ++pos;
      skipSpace(s, pos);
      if (pos < s.size() && s[pos] == (c == '{' ? '}' : ']')) {
        sink.Close();
        ++pos;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if (!scanString(s, pos)) return std::string_view::npos;
      sink.Scalar(Kind::String, s.substr(start, pos - start));
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!scanWord(s, pos, word)) return std::string_view::npos;
      sink.Scalar(c == 'n' ? Kind::Null : Kind::Bool, word);
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber(s, pos)) return std::string_view::npos;
      sink.Scalar(Kind::Number, s.substr(start, pos - start));
    } else {
      return std::string_view::npos;
    }
    // After a value, or right after an opening bracket (opened).
    for (;;) {
      if (sink.Empty()) return pos;
      skipSpace(s, pos);
      if (opened) {
        opened = false;
      } else if (pos < s.size() && s[pos] == ',') {
        ++pos;
        skipSpace(s, pos);
      } else if (pos < s.size() && s[pos] == (sink.InObject() ? '}' : ']')) {
        sink.Close();
        ++pos;
        continue;
      } else {
        return std::string_view::npos;
      }
      if (sink.InObject()) {
        const std::size_t nameStart = pos;
        if (pos == s.size() || s[pos] != '"' || !scanString(s, pos)) return std::string_view::npos;
        sink.Name(s.substr(nameStart, pos - nameStart));
        skipSpace(s, pos);
        if (pos == s.size() || s[pos] != ':') return std::string_view::npos;
        ++pos;
        skipSpace(s, pos);
      }
      break;
    }
  }
}

// The sink of a walk that only checks: whether each open container is an
// object (true) or an array, by depth. Words are set as the depth first
// reaches them, so that a check of flat text costs no clearing.
class checker {
 public:
  bool Open(bool object) {
    if (depth_ == maxDepth) return false;
    std::uint64_t& word = words_[depth_ / 64];
    if (depth_ % 64 == 0) word = 0;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    word = object ? word | bit : word & ~bit;
    ++depth_;
    return true;
  }
  void Close() { --depth_; }
  bool Empty() const { return depth_ == 0; }
  bool InObject() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void Name(std::string_view) {}
  void Scalar(Kind, std::string_view) {}

 private:
  std::array<std::uint64_t, (maxDepth + 63) / 64> words_;
  std::size_t depth_ = 0;
};

std::size_t scanValue(std::string_view s, std::size_t pos) {
  // Strings and numbers, most members' values, need no walk.
  if (pos < s.size() && s[pos] == '"') return scanString(s, pos) ? pos : std::string_view::npos;
  if (pos < s.size() && (s[pos] == '-' || isDigit(s[pos]))) {
    return scanNumber(s, pos) ? pos : std::string_view::npos;
  }
  checker check;
  return walkValue(s, pos, check);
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
  name = std::string_view(text_.data() + start, pos_ - start);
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
  value = std::string_view(text_.data() + start, pos_ - start);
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

namespace {

// A number of valid text as a tree holds it: integers that fit as the JSON
// library's signed or unsigned integers, every other number as a double, and
// one beyond the range of a double as null, as lenient readers give it.
nlohmann::json numberValue(std::string_view token, Numbers numbers) {
  const auto integer = [&](auto n) -> std::optional<nlohmann::json> {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    if (numbers == Numbers::AsDoubles) return nlohmann::json(static_cast<double>(n));
    return nlohmann::json(n);
  };
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const auto whole = token[0] == '-' ? integer(std::int64_t{}) : integer(std::uint64_t{});
    if (whole) return *whole;
  }
  const double d = std::strtod(std::string(token).c_str(), nullptr);
  if (std::isinf(d)) return nullptr;
  return d;
}

// The sink of a walk that builds the tree of what it reads.
class treeBuilder {
 public:
  explicit treeBuilder(Numbers numbers) : numbers_(numbers) {}

  bool Open(bool object) {
    if (open_.size() == maxDepth) return false;
    open_.push_back({object ? nlohmann::json::object() : nlohmann::json::array(), {}});
    return true;
  }
  void Close() {
    nlohmann::json closed = std::move(open_.back().value);
    open_.pop_back();
    put(std::move(closed));
  }
  bool Empty() const { return open_.empty(); }
  bool InObject() const { return open_.back().value.is_object(); }
  void Name(std::string_view quoted) { open_.back().name = Unquote(quoted); }
  void Scalar(Kind kind, std::string_view text) {
    switch (kind) {
      case Kind::String:
        put(Unquote(text));
        break;
      case Kind::Number:
        put(numberValue(text, numbers_));
        break;
      case Kind::Bool:
        put(text == "true");
        break;
      default:
        put(nullptr);
        break;
    }
  }

  nlohmann::json& Result() { return result_; }

 private:
  // A value read whole goes into the innermost open container, under the
  // name read last when that is an object; the last of duplicate names wins.
  void put(nlohmann::json value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (open_.back().value.is_array()) {
      open_.back().value.push_back(std::move(value));
    } else {
      open_.back().value[open_.back().name] = std::move(value);
    }
  }

  // An open container, with the name of the member whose value comes next.
  struct openValue {
    nlohmann::json value;
    std::string name;
  };

  Numbers numbers_;
  std::vector<openValue> open_;
  nlohmann::json result_;
};

}  // namespace

std::optional<nlohmann::json> Parse(std::string_view s, Numbers numbers) {
  treeBuilder build(numbers);
  std::size_t pos = 0;
  skipSpace(s, pos);
  pos = walkValue(s, pos, build);
  if (pos == std::string_view::npos) return std::nullopt;
  skipSpace(s, pos);
  if (pos != s.size()) return std::nullopt;
  return std::move(build.Result());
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

bool NextElement(std::string_view array, std::size_t& pos, std::string_view& element) {
  if (pos == 0) {
    skipSpace(array, pos);
    ++pos;  // the opening bracket
  }
  skipSpace(array, pos);
  if (array[pos] == ']') return false;
  if (array[pos] == ',') {
    ++pos;
    skipSpace(array, pos);
  }
  const std::size_t start = pos;
  skipValue(array, pos);
  element = array.substr(start, pos - start);
  return true;
}

FoldedName::FoldedName(std::string_view quotedName)
    : text_(quotedName.substr(1, quotedName.size() - 2)) {
  plain_ = isPlain(text_);
  if (!plain_) folded_ = folded(Unquote(quotedName));
}

bool FoldedName::matches(std::string_view field) const {
  if (!plain_) return folded_ == field;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    char c = text_[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

std::size_t FoldedFieldIndex(std::string_view quotedName,
                             std::span<const std::string_view> fields) {
  // A plain name that matched no field's letters folds to none of them.
  if (isPlain(quotedName.substr(1, quotedName.size() - 2))) return fields.size();
  const FoldedName folded(quotedName);
  std::size_t index = 0;
  while (index < fields.size() && !folded.Is(fields[index])) ++index;
  return index;
}

bool NameMatches(std::string_view quotedName, std::string_view field) {
  return FoldedName(quotedName).Is(field);
}

std::string Unquote(std::string_view quoted) {
  std::string out;
  UnquoteInto(out, quoted);
  return out;
}

void UnquoteInto(std::string& out, std::string_view quoted) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (isPlain(s)) {
    out.assign(s);
    return;
  }
  out.clear();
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
}

std::string Compact(std::string_view value) {
  const bool compact = std::none_of(value.begin(), value.end(), [](char c) {
    return isSpace(c) || c == '\\' || wiretext::NeedsCare(static_cast<unsigned char>(c));
  });
  if (compact) return std::string(value);
  return compactForm(value);
}

}  // namespace stdio::jsonread
