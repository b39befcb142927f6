#include "stdio/wiretext.h"

namespace stdio::wiretext {

std::size_t RuneAt(std::string_view s, std::size_t i, char32_t& code) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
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
    code = (code << 6) | (b & 0x3F);
  }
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

}  // namespace stdio::wiretext
