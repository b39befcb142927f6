// Any text reads as a ClientFile, and what it lists keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "splitdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [file, ours] = zelvoclient::ReadClientFile(text);
  (void)ours;
  std::set<std::string> seen;
  for (const auto& server : file.Servers) {
    if (zelvoclient::canonicalAddress(server) != server || !seen.insert(server).second)
      std::abort();
  }
  seen.clear();
  for (const auto& domain : file.Domains) {
    // Only one trailing dot is dropped, so "a.." stays "a.".
    if (domain.empty() || !seen.insert(domain).second) std::abort();
    for (char c : domain) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
