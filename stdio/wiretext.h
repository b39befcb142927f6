// The byte-level rules of text on the wire, shared by the writer (Marshal)
// and the echo of raw values (jsonread::Compact).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stdio::wiretext {

// The length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the
// byte there does not start one (overlong forms, surrogates and code points
// past U+10FFFF are not valid). code receives the code point.
std::size_t RuneAt(std::string_view s, std::size_t i, char32_t& code);

// Appends the UTF-8 form of code.
void AppendRune(std::string& out, char32_t code);

// Appends the UTF-8 sequence at s[i], or U+FFFD for a byte of invalid UTF-8,
// and returns how many bytes it took.
std::size_t AppendValidChar(std::string& out, std::string_view s, std::size_t i);

// Appends the wire form of the JSON text at s[i] and returns how many bytes
// it took: "<", ">", "&", U+2028 and U+2029 become \uXXXX escapes, a byte of
// invalid UTF-8 becomes U+FFFD, anything else is copied.
std::size_t AppendWireChar(std::string& out, std::string_view s, std::size_t i);

// Appends text as a JSON string in the wire's form, byte for byte as Marshal
// writes a string: '"' and '\\' escaped, \b \f \n \r \t, other control
// characters as \u00xx; "<", ">", "&", U+2028 and U+2029 as \uXXXX; each
// maximal part of an invalid UTF-8 sequence (a lead byte with the bytes that
// may follow it, up to the first that may not) as one U+FFFD.
void AppendQuoted(std::string& out, std::string_view text);

// AppendQuoted without the quotes around: the text of a JSON string.
void AppendEscaped(std::string& out, std::string_view text);

// How many bytes at the start of text AppendEscaped copies as they are.
std::size_t PlainPrefix(std::string_view text);

// Whether the byte needs AppendWireChar rather than a plain copy.
inline bool NeedsCare(unsigned char b) { return b == '<' || b == '>' || b == '&' || b >= 0x80; }

}  // namespace stdio::wiretext
