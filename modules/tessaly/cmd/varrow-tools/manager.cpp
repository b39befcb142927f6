/*
 * Turns tscli's terse device listing into a map from device name to DNS record, and each record
 * into JSON. managerDNS runs the command and hands its text to parseTscli, which gathers lines
 * into one current record and stores it when the next device line or the end of the text closes
 * the block.
 */
#include "manager.h"

#include "stdio/text.h"
#include "varrow.h"

namespace varrow {

void to_json(nlohmann::ordered_json& j, const LinkDNS& dns) {
  j = nlohmann::ordered_json::object();
  if (!dns.Servers.empty()) j["servers"] = dns.Servers;
  if (!dns.Domains.empty()) j["domains"] = dns.Domains;
  if (!dns.Manager.empty()) j["manager"] = dns.Manager;
  if (!dns.State.empty()) j["state"] = dns.State;
}

DNSMap parseTscli(std::string_view output) {
  DNSMap devices;
  std::string device;
  LinkDNS record;
  // A block without servers or domains is not stored, so an earlier one of the same name survives.
  // After the move, record must be reset before reuse.
  const auto close = [&] {
    if (!device.empty() && (!record.Servers.empty() || !record.Domains.empty())) {
      record.Manager = "Tessaly";
      devices[device] = std::move(record);
    }
  };
  while (true) {
    const auto newline = output.find('\n');
    const std::string_view line = stdio::text::TrimSpace(output.substr(0, newline));
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view key = line.substr(0, colon);
      // Only the first colon splits: IP6.DNS[1]:fd00::53 gives fd00::53.
      const std::string_view value = line.substr(colon + 1);
      if (key == "GENERAL.DEVICE") {
        close();
        record = LinkDNS{};
        device = value;
      } else if (key == "GENERAL.STATE") {
        record.State = value;
      } else if (key.starts_with("IP4.DNS") || key.starts_with("IP6.DNS")) {
        record.Servers.emplace_back(value);
      } else if (key.starts_with("IP4.DOMAIN") || key.starts_with("IP6.DOMAIN")) {
        record.Domains.emplace_back(value);
      }
    }
    // Tested after the line is handled, so an unterminated last line counts; npos + 1 would wrap
    // to 0 and repeat it forever.
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  close();
  return devices;
}

stdio::Result<DNSMap> managerDNS(const Context& ctx) {
  auto [output, err] =
      execRunner(ctx, "tscli",
                 {"-t", "-f", "GENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN",
                  "device", "show"});
  if (err) return {{}, err};
  return {parseTscli(output.Text), {}};
}

}  // namespace varrow
