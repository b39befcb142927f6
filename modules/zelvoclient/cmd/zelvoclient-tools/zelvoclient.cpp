// The records of the VPN-client tools and the probes they share.
#include "zelvoclient.h"

#include <string_view>

#include "footprint.h"
#include "stdio/text.h"

namespace zelvoclient {

namespace {

std::string_view firstWord(std::string_view s) {
  const auto words = stdio::text::Fields(s);
  return words.empty() ? std::string_view() : words.front();
}

// The first word that systemctl printed for the client's unit, or "unknown"
// when it could not be asked or said nothing. Its exit status says nothing
// more than the word: a stopped unit is "inactive" with status 3.
std::string serviceWord(const Machine& m, const char* verb) {
  const Output o =
      m.cmd(std::chrono::seconds(5), {}, "systemctl", {verb, std::string(serviceUnit)});
  const std::string_view word = firstWord(o.Stdout);
  if (o.Err || word.empty()) return "unknown";
  return std::string(word);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Tunnel& t) {
  j = nlohmann::ordered_json::object();
  j["connected"] = t.Connected;
  j["tunnels_up"] = t.Up;
}

void to_json(nlohmann::ordered_json& j, const Service& s) {
  j = nlohmann::ordered_json::object();
  j["active"] = s.Active;
  j["enabled"] = s.Enabled;
}

void to_json(nlohmann::ordered_json& j, const StatusAnswer& a) {
  j = nlohmann::ordered_json::object();
  if (!a.Installed.empty()) j["installed"] = a.Installed;
  j["outside_official_repositories"] = a.Foreign;
  j["service"] = a.Service;
  j["launcher"] = a.Launcher;
  j["tray"] = a.Tray;
  j["started_by"] = a.StartedBy;
  j["tunnel"] = a.Tunnel;
}

void to_json(nlohmann::ordered_json& j, const RestartAnswer& a) {
  j = nlohmann::ordered_json::object();
  j["ended"] = a.Ended ? nlohmann::ordered_json(*a.Ended) : nlohmann::ordered_json(nullptr);
  if (a.Killed) j["killed"] = *a.Killed;
  j["running"] = a.Running;
  j["session"] = a.Session;
  j["unit"] = a.Unit;
  j["tunnel"] = a.Tunnel;
}

void to_json(nlohmann::ordered_json& j, const Finding& f) {
  j = nlohmann::ordered_json::object();
  j["what"] = f.What;
  if (!f.Do.empty()) j["do"] = f.Do;
}

void to_json(nlohmann::ordered_json& j, const CheckAnswer& a) {
  j = nlohmann::ordered_json::object();
  j["ok"] = a.OK;
  j["findings"] = a.Findings;
  j["starts"] = a.Starts;
}

Tunnel tunnel(const Machine& m) {
  Tunnel t;
  t.Up = static_cast<int>(tunnelsUp(m.path("/sys/class/net")).size());
  t.Connected = t.Up > 0;
  return t;
}

Service service(const Machine& m) {
  return Service{serviceWord(m, "is-active"), serviceWord(m, "is-enabled")};
}

bool foreign(const Machine& m) {
  const Output o = m.cmd(Duration::zero(), {}, "pacman", {"-Qqm", std::string(packageName)});
  return !o.Err && o.Code == 0 && stdio::text::TrimSpace(o.Stdout) == packageName;
}

}  // namespace zelvoclient
