/*
 * Decodes and encodes UTF-8 and writes text in its escaped wire form. RuneAt is the one judge of
 * validity for the functions that read text. AppendEscaped takes raw text: it copies the runs of
 * plain bytes that skipPlainBytes finds and treats the byte that stops each run, leaving valid
 * multi-byte characters and "<", ">" and "&" to AppendWireChar. AppendWireChar expects text that
 * is JSON already, so it copies quotes and backslashes unchanged.
 */
#include "stdio/wiretext.h"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stdio::wiretext {

// i must be less than s.size(), as the lead byte is read without a test. code has a meaning only
// when the result is not 0: on failure it may be unset or half built.
std::size_t RuneAt(std::string_view s, std::size_t i, char32_t& code) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upward only code points past U+10FFFF.
  // min is the least code point that needs len bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 80 A8 code goes from 0x2 to 0x80 to 0x2028.
    code = (code << 6) | (b & 0x3F);
  }
  // The byte patterns alone do not rule these out: E0 80 80 decodes to 0, which is below its min
  // of 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

void AppendRune(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::size_t AppendValidChar(std::string& out, std::string_view s, std::size_t i) {
  char32_t code;
  const std::size_t len = RuneAt(s, i, code);
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    // One byte is taken for each U+FFFD, so a loop over a cut-off E2 80 gives two of them, where
    // AppendEscaped gives one.
    return 1;
  }
  out.append(s, i, len);
  return len;
}

std::size_t AppendWireChar(std::string& out, std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '<':
      out += "\\u003c";
      return 1;
    case '>':
      out += "\\u003e";
      return 1;
    case '&':
      out += "\\u0026";
      return 1;
    default:
      break;
  }
  char32_t code;
  const std::size_t len = RuneAt(s, i, code);
  // The length is tested first because code may be unset when it is 0.
  if (len == 3 && code == 0x2028) {
    out += "\\u2028";
    return len;
  }
  if (len == 3 && code == 0x2029) {
    out += "\\u2029";
    return len;
  }
  return AppendValidChar(out, s, i);
}

namespace {

// The length of the maximal part of an invalid UTF-8 sequence at s[i]: the
// lead byte and the continuation bytes that a valid sequence could have had
// there, at least one byte.
std::size_t invalidPart(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xC2 || b0 > 0xF4) return 1;
  const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  unsigned char low = 0x80, high = 0xBF;  // of the byte after the lead byte
  // These limits on the second byte shut out overlong forms (E0, F0), surrogates (ED) and code
  // points past U+10FFFF (F4). ED A0 80 therefore stops at k = 1, and its three bytes become three
  // U+FFFD.
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < low || b > high) break;
    low = 0x80, high = 0xBF;
  }
  return k;
}

// Bytes copied as they are, looked up rather than tested: most strings on
// the wire are short, so their bytes are met one at a time.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  // 0x7F counts as plain, and the signed comparison in skipPlainBytes agrees. A change to this set
  // has to be made in both places.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

bool plainByte(unsigned char c) { return plainBytes[c]; }

// The position of the first byte at or after pos that is not plainByte, or
// the end of s. Sixteen bytes at a time where the machine allows: a signed
// comparison below 0x20 finds control characters and every byte from 0x80
// at once.
std::size_t skipPlainBytes(std::string_view s, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  // The last bytes, fewer than 16, go to the loop below, so no load reads past the end. pos must
  // not exceed s.size(), or the difference would wrap.
  while (s.size() - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, below),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))),
        _mm_or_si128(_mm_cmpeq_epi8(v, less),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, ampersand))));
    // Bit k of the mask stands for the byte at pos + k, so the lowest set bit is the first special
    // byte: a mask of 0x24 gives pos + 2.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(mask));
    }
    pos += 16;
  }
#endif
  while (pos < s.size() && plainByte(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

}  // namespace

std::size_t PlainPrefix(std::string_view text) { return skipPlainBytes(text, 0); }

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t plain = skipPlainBytes(text, i);
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code;
      const std::size_t len = RuneAt(text, i, code);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        i += invalidPart(text, i);
      } else {
        i += AppendWireChar(out, text, i);
      }
      continue;
    }
    // The byte is consumed before the switch, hence the i - 1 handed to AppendWireChar below.
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '<':
      case '>':
      case '&':
        AppendWireChar(out, text, i - 1);
        break;
      default:  // another control character
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        break;
    }
  }
}

}  // namespace stdio::wiretext
