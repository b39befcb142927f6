// Small text and path helpers shared by the desktop layer's files: the
// library's white space, fields, letter case and quoting, and splitting,
// signed decimals and path joining.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/sys/files.h"
#include "stdio/text.h"

namespace zelvoclient::text {

using stdio::text::EqualFoldASCII;
using stdio::text::Escaped;
using stdio::text::Fields;
using stdio::text::LowerASCII;
using stdio::text::Quoted;
using stdio::text::TrimSpace;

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

}  // namespace zelvoclient::text

namespace zelvoclient {

// The whole content of an open file, trimmed. Empty when fd is not open or
// the read fails.
std::string readTrimmedFd(const stdio::sys::Fd& fd);

}  // namespace zelvoclient
