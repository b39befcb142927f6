// Any reply line from the node is an error or a result, and any result, given
// to the adapter as the answer of every verb, is a step without a crash.
#include <cstdint>

#include "modules/zelvoclient/cmd/zelvoclient-tools/splitdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = zelvoclient::readResolverReply(line);

  zelvoclient::Adapter adapter;
  adapter.Call = [&](const std::string&, const nlohmann::json&) { return reply; };
  adapter.NetDir = "/nonexistent";
  zelvoclient::Clock::time_point now{};
  adapter.Now = [&] { return now; };
  adapter.Log = [](const std::string&) {};
  for (int i = 0; i < 3; ++i) {
    adapter.Tick();
    now += zelvoclient::tunnelWait;
  }
  return 0;
}
