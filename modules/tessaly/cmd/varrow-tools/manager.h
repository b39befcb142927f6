// The network manager's DNS per device, read from its command-line tool tscli.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/error.h"

namespace varrow {

struct Context;

// The network manager's view of one device.
struct LinkDNS {
  std::vector<std::string> Servers;
  std::vector<std::string> Domains;
  std::string Manager;
  std::string State;

  bool operator==(const LinkDNS&) const = default;
};

// Every key is left out when its value is empty.
void to_json(nlohmann::ordered_json& j, const LinkDNS& dns);

// Device name to its record; only devices with a server or a domain.
using DNSMap = std::map<std::string, LinkDNS>;

// The devices' DNS as tscli prints it in terse form; lines that do not fit
// are passed over, so any text gives a map.
DNSMap parseTscli(std::string_view output);

// Runs tscli under the runner's deadline and reads its output; the runner's
// error unchanged when tscli cannot be run or fails.
stdio::Result<DNSMap> managerDNS(const Context& ctx);

}  // namespace varrow
