// Small text and path helpers shared by the desktop layer's files: white space
// as the machine's files use it, fields, signed decimals, path joining and
// quoting for messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/sys/files.h"

namespace zelvoclient::text {

// s without white space at both ends. White space is ASCII's and Unicode's
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), written in UTF-8; NUL is not white space.
std::string_view trimSpace(std::string_view s);

// The pieces of s between runs of white space.
std::vector<std::string_view> fields(std::string_view s);

// The pieces of s between each sep (n separators give n+1 pieces).
std::vector<std::string_view> split(std::string_view s, char sep);

// A signed decimal number with an optional "+" or "-", without overflow.
std::optional<std::int64_t> parseSigned(std::string_view s);

// The elements joined with "/" (empty ones skipped), then cleaned: one
// separator between elements, "." dropped, ".." removing the element before
// it, no separator at the end but for "/" itself. Empty when every element is.
std::string joinPath(std::initializer_list<std::string_view> elements);
std::string cleanPath(std::string_view p);

// The last element of a path, "/" at its end ignored; "/" for a path of
// separators only and "." for an empty one.
std::string_view lastElement(std::string_view p);

// s between double quotes, with '"' and '\' escaped, newline, tab and carriage
// return as \n, \t and \r, other control characters and invalid bytes as \xNN,
// other non-printable characters as \uNNNN (\UNNNNNNNN beyond U+FFFF).
std::string quoted(std::string_view s);
// s escaped as quoted does, without the quotes and with '"' as it is: one
// line of printable text whatever s holds.
std::string escaped(std::string_view s);

bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace zelvoclient::text

namespace zelvoclient {

// The whole content of an open file, trimmed. Empty when fd is not open or
// the read fails.
std::string readTrimmedFd(const stdio::sys::Fd& fd);

}  // namespace zelvoclient
