// Any output of the network manager's tool gives a map of well-formed records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  for (const auto& [device, record] : varrow::parseTscli(output)) {
    if (device.empty() || record.Manager != "Tessaly") std::abort();
    if (record.Servers.empty() && record.Domains.empty()) std::abort();
    nlohmann::ordered_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
