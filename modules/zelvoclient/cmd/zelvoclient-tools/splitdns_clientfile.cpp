// The reader of the resolver file the VPN client writes when its tunnel comes
// up, and the addresses' canonical text forms.
#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "footprint.h"
#include "splitdns.h"
#include "stdio/text.h"

namespace zelvoclient {
namespace {

// Appends item unless seen holds it already: a set, since a hostile file may
// name very many entries.
void appendNew(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
               std::string item) {
  // The insert copies item into the set, so the move afterwards costs seen nothing. The list keeps
  // the order of first appearance.
  if (seen.insert(item).second) list.push_back(std::move(item));
}

// Gives -1 for a character that is no hexadecimal digit, so a caller must test for >= 0 before
// using the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using IPv4 = std::array<std::uint8_t, 4>;
using IPv6 = std::array<std::uint16_t, 8>;

// Four decimal octets; a leading zero would read as octal elsewhere, so it is
// refused rather than guessed at.
std::optional<IPv4> parseIPv4(std::string_view text) {
  IPv4 octets{};
  for (std::size_t n = 0; n < 4; ++n) {
    if (n > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Taking up to four digits lets the check below refuse "1234" by its length, while value stays
    // at 9999 or less and cannot overflow.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    // A single "0" passes and "01" does not: the leading-zero rule applies only from two digits
    // on.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    octets[n] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Refuses what follows a complete address, as in "10.8.0.1.5".
  if (!text.empty()) return std::nullopt;
  return octets;
}

// Hexadecimal groups of one to four digits, at most one "::" standing for one
// or more zero groups, and an optional dotted IPv4 tail in the last 32 bits.
std::optional<IPv6> parseIPv6(std::string_view text) {
  // head takes the groups before "::" and tail those after it; groups points at the one being
  // filled and moves to tail once, when the "::" is met.
  std::vector<std::uint16_t> head, tail;
  std::vector<std::uint16_t>* groups = &head;
  bool ellipsis = false;
  if (text.substr(0, 2) == "::") {
    ellipsis = true;
    groups = &tail;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 5 && hexDigit(text[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexDigit(text[digits]));
      ++digits;
    }
    if (digits < text.size() && text[digits] == '.') {
      const auto v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      groups->push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups->push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      text = {};
      break;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    groups->push_back(static_cast<std::uint16_t>(value));
    text.remove_prefix(digits);
    // Checked at each group, so a very long text is given up at its ninth group instead of filling
    // the vectors.
    if (head.size() + tail.size() > 8) return std::nullopt;
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    // One colon is already gone here, so another one makes "::". After it the text may end, as in
    // "fe80::", whereas a single colon at the end is refused.
    if (!text.empty() && text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = true;
      groups = &tail;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  const std::size_t written = head.size() + tail.size();
  // A "::" must stand for at least one group, so at most seven may be written beside it; without
  // one, exactly eight are needed.
  if (ellipsis ? written > 7 : written != 8) return std::nullopt;
  IPv6 address{};
  // address starts as zeros, so the gap between head and tail needs no filling: "fe80::1" sets
  // only the first group and the last.
  std::copy(head.begin(), head.end(), address.begin());
  std::copy(tail.begin(), tail.end(), address.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return address;
}

std::string formatIPv4(const IPv4& octets) {
  std::string text;
  for (std::size_t n = 0; n < 4; ++n) {
    if (n > 0) text += '.';
    text += std::to_string(octets[n]);
  }
  return text;
}

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written as "::", and the
// dotted tail only for IPv4-mapped addresses.
std::string formatIPv6(const IPv6& groups) {
  if (std::all_of(groups.begin(), groups.begin() + 5, [](auto g) { return g == 0; }) &&
      groups[5] == 0xffff) {
    return "::ffff:" + formatIPv4({static_cast<std::uint8_t>(groups[6] >> 8),
                                   static_cast<std::uint8_t>(groups[6] & 0xff),
                                   static_cast<std::uint8_t>(groups[7] >> 8),
                                   static_cast<std::uint8_t>(groups[7] & 0xff)});
  }
  // A runStart of 8 means no run was found, as the writing loop never reaches that index.
  std::size_t runStart = 8, runLength = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two of length
    // 2, and becomes "2001:db8::1:0:0:1".
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own ++i steps over the last group of the run.
      i += runLength - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xf;
      // The last digit is written even when it is zero, so a lone zero group reads "0".
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      text += digits[digit];
    }
  }
  return text;
}

}  // namespace

// A colon alone decides which parser runs. An IPv4-mapped address keeps its "::ffff:" form, so it
// never equals the plain IPv4 text of the same address.
std::optional<std::string> canonicalAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parseIPv4(text);
    return v4 ? std::optional(formatIPv4(*v4)) : std::nullopt;
  }
  const auto v6 = parseIPv6(text);
  return v6 ? std::optional(formatIPv6(*v6)) : std::nullopt;
}

// Has no failure result: a line it cannot use is skipped, and empty text gives an empty reading.
// Repeated domain, search and nameserver lines add up.
ClientFileReading ReadClientFile(std::string_view text) {
  ClientFileReading reading;
  std::unordered_set<std::string> seenServers, seenDomains;
  while (!text.empty()) {
    // Without a final newline, find gives npos and the minimum makes the rest of the text the last
    // line. The second minimum keeps remove_prefix within the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = stdio::text::TrimSpace(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    if (line.front() == '#' || line.front() == ';') {
      if (!reading.ours &&
          stdio::text::LowerASCII(line).find(resolverMarker) != std::string::npos) {
        reading.ours = true;
      }
      continue;
    }
    const auto fields = stdio::text::Fields(line);
    if (fields.size() < 2) continue;
    if (fields[0] == "domain" || fields[0] == "search") {
      for (std::size_t i = 1; i < fields.size(); ++i) {
        std::string_view domain = fields[i];
        // A field of just "." becomes empty here and is left out.
        if (domain.back() == '.') domain.remove_suffix(1);
        if (!domain.empty())
          appendNew(reading.file.Domains, seenDomains, stdio::text::LowerASCII(domain));
      }
    } else if (fields[0] == "nameserver") {
      // Drops a zone, as in "fe80::1%eth0", which parseIPv6 would refuse. Duplicates are then
      // judged by the canonical text, so "FE80::1" and "fe80:0::1" are listed once.
      const std::string_view server = fields[1].substr(0, fields[1].find('%'));
      if (auto canonical = canonicalAddress(server)) {
        appendNew(reading.file.Servers, seenServers, std::move(*canonical));
      }
    }
  }
  return reading;
}

}  // namespace zelvoclient
