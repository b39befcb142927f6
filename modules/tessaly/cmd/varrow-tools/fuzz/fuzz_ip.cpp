// Any output of ip, as the address listing and as both route listings, gives
// an answer or an error, default-route links always come first, and lo is
// never one of them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../varrow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  varrow::Machine machine;
  machine.Run = [&output](const varrow::Context&, const std::string&,
                          const std::vector<std::string>&) {
    return stdio::Result<varrow::Captured>{{output}, {}};
  };
  const auto [answer, err] = machine.Links(varrow::Context{});
  if (err) return 0;
  bool defaults = true;
  for (const varrow::Link& link : answer.Links) {
    if (link.Default != link.Metric.has_value()) std::abort();
    if (link.Default && !defaults) std::abort();
    if (link.Default && link.Name == "lo") std::abort();
    defaults = link.Default;
  }
  nlohmann::ordered_json(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
