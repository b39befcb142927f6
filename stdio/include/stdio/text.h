// Text as the machine's files and commands write it: white space, fields,
// ASCII letter case, and the quoting of such text in messages. Both programs
// read the machine through these, so that "white space" means one set of
// characters everywhere and a decoded character is decoded one way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stdio::text {

// Whether code is white space: ASCII's (blank, \t, \n, \v, \f, \r) and
// Unicode's (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). NUL is not white space.
bool IsSpace(char32_t code);

// s without the white space, written in UTF-8, at its start; at both ends.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// The pieces of s between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

// s with its ASCII capitals lowered; every other byte, UTF-8 included, kept.
std::string LowerASCII(std::string_view s);

// s as a message of this system begins: its first letter lowered when it is
// an ASCII capital that does not open an abbreviation ("No such file" becomes
// "no such file"; "EOF reached" stays). System texts and exceptions' texts are
// written in capitals by their makers.
std::string LowerInitial(std::string_view s);

// Whether a and b are equal once their ASCII capitals are lowered.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s between double quotes, as messages quote what a program answered: '"'
// and '\' escaped; newline, tab and carriage return as \n, \t and \r; other
// control characters and bytes of invalid UTF-8 as \xNN; other characters a
// reader cannot see as such as \uNNNN (\UNNNNNNNN beyond U+FFFF).
std::string Quoted(std::string_view s);

// s escaped as Quoted escapes it, without the quotes and with '"' as it is:
// one line of printable text, whatever s holds.
std::string Escaped(std::string_view s);

}  // namespace stdio::text
