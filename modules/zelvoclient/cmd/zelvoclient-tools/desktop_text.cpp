/*
 * Works on the characters of texts and paths alone, never the file system, so a symbolic link
 * before ".." is not resolved. Joining leaves the tidying to cleaning, which rebuilds a path from
 * split pieces. Those pieces are views: the text they came from must outlive them.
 */
#include "desktop_text.h"

#include <charconv>

namespace zelvoclient::text {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parseSigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars takes a "-" but no "+", hence the strip above.
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Out-of-range values set ec; leftover characters, as in "12a", leave end short.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> kept;
  for (const auto element : split(p, '/')) {
    if (element.empty() || element == ".") continue;
    // ".." takes back the element before it; above the root it is dropped,
    // and a relative path keeps those it cannot take back.
    const bool goesUp = element == "..";
    // "a/../../b" gives "../b", while "/../b" gives "/b".
    if (goesUp && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!goesUp || !rooted) {
      kept.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const auto element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // cleanPath would turn an empty text into ".".
  return joined.empty() ? joined : cleanPath(joined);
}

std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Without this, the cut after the slash would give an empty name.
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace zelvoclient::text
