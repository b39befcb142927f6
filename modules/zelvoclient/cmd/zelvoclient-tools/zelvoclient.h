// The VPN-client tools: probes of the client's package, service and tunnel,
// and the three tools built on them (status, restart, check), each an
// operation on a Machine so that a test can hand them a fake one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "stdio/toolserver.h"

namespace zelvoclient {

// The tunnel, as a count only: no name, address, gateway or profile of an
// interface ever leaves the machine.
struct Tunnel {
  bool Connected = false;
  int Up = 0;  // "tunnels_up"
};
void to_json(nlohmann::ordered_json& j, const Tunnel& t);

// What the system's service manager says of the client's service.
struct Service {
  std::string Active;   // first word of "systemctl is-active", or "unknown"
  std::string Enabled;  // first word of "systemctl is-enabled", or "unknown"
};
void to_json(nlohmann::ordered_json& j, const Service& s);

Tunnel tunnel(const Machine& m);
Service service(const Machine& m);
// Whether the installed package comes from outside the official repositories.
bool foreign(const Machine& m);

struct StatusAnswer {
  std::string Installed;  // left out when empty (not installed)
  bool Foreign = false;   // "outside_official_repositories"
  zelvoclient::Service Service;
  std::vector<Proc> Launcher;
  std::vector<Proc> Tray;
  Autostart StartedBy;  // "started_by"
  zelvoclient::Tunnel Tunnel;
};
void to_json(nlohmann::ordered_json& j, const StatusAnswer& a);

// Fails only when the package query fails.
Result<StatusAnswer> Status(const Machine& m);

struct RestartAnswer {
  std::optional<std::vector<long>> Ended;   // null when nothing ended
  std::optional<std::vector<long>> Killed;  // left out when nothing was forced
  std::vector<Proc> Running;
  zelvoclient::Session Session;
  std::string Unit;
  zelvoclient::Tunnel Tunnel;
};
void to_json(nlohmann::ordered_json& j, const RestartAnswer& a);

// The transient user unit that runs the launcher after a restart.
inline constexpr std::string_view trayUnit = "mesh-zelvoclient-tray";

// Ends the tray and its launcher and starts the launcher again in the
// operator's desktop session. Fails without touching anything when nobody is
// logged in; fails after the fact when the start fails or no launcher shows.
Result<RestartAnswer> Restart(const Machine& m);

struct Finding {
  std::string What;
  std::string Do;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const Finding& f);

struct CheckAnswer {
  bool OK = false;
  std::vector<Finding> Findings;
  std::vector<std::string> Starts;
};
void to_json(nlohmann::ordered_json& j, const CheckAnswer& a);

// Fails only when the package query fails; every other problem is a finding.
Result<CheckAnswer> Check(const Machine& m);

// The three tools, in the order they are listed, each running on m, which
// must outlive every call.
std::vector<stdio::Tool> tools(const Machine& m);

}  // namespace zelvoclient
