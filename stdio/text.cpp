/*
 * Finds white space and trims or splits text around it, folds ASCII case, and escapes text so that
 * a reader sees every character in it. wiretext::RuneAt decodes the bytes, and a byte that starts
 * no valid character never counts as white space. Trimming and splitting return views into the
 * caller's text, which must outlive them; lowering case and escaping build new strings. Quoted and
 * Escaped share one loop and differ inside it only in their treatment of the double quote.
 */
#include "stdio/text.h"

#include <cstdio>

#include "stdio/wiretext.h"

namespace stdio::text {
namespace {

// The length of the white-space character that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  char32_t code;
  const std::size_t length = wiretext::RuneAt(s, i, code);
  return length > 0 && IsSpace(code) ? length : 0;
}

// The length of the white-space character that ends s, or 0. White space is
// at most three bytes long in UTF-8.
std::size_t spaceAtEnd(std::string_view s) {
  // A candidate counts only if the character that starts there reaches exactly to the end. In " a"
  // the blank found at length 2 is one byte long, so it is not taken; U+3000 is found at length 3.
  for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
    if (spaceAt(s, s.size() - length) == length) return length;
  }
  return 0;
}

// Characters a reader cannot see as such: separators other than the blank,
// format and private-use characters, C1 controls and noncharacters.
bool printable(char32_t c) {
  if (c < 0xA0) return c >= 0x20 && c < 0x7F;
  if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The mask ignores bit 0 and the bits from 16 up, so it matches the last two code points of each
  // plane: U+FFFE, U+FFFF, U+1FFFE and so on.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  return c < 0xF0000;
}

// Appends s with its special and non-printable characters escaped; '"' is
// special only between quotes.
void appendEscaped(std::string& out, std::string_view s, bool inQuotes) {
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = wiretext::RuneAt(s, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if ((cp == '"' && inQuotes) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSpace(char32_t code) {
  switch (code) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

// The empty test must come first, since spaceAt reads s[0].
std::string_view TrimLeftSpace(std::string_view s) {
  while (const std::size_t n = s.empty() ? 0 : spaceAt(s, 0)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (const std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise start is where the current field began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = spaceAt(s, i)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough even inside a longer character: a continuation byte starts no
      // character, so spaceAt gives 0 there.
      ++i;
    }
  }
  // A field that runs to the end of s has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string LowerInitial(std::string_view s) {
  std::string out(s);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A second capital keeps the word as it is: "Cannot" becomes "cannot", "EOF" stays, and a lone
  // "A" becomes "a".
  if (!out.empty() && upper(out[0]) && !(out.size() > 1 && upper(out[1]))) out[0] += 'a' - 'A';
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] within bounds below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escaped(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

}  // namespace stdio::text
