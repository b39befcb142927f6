// Desktop session discovery: the environment of the operator's graphical
// session, borrowed from the best-ranked process of the account that carries
// DISPLAY.
#include <algorithm>

#include "desktop.h"
#include "desktop_text.h"

namespace zelvoclient {
namespace {

// A lower rank is better. A program that is not listed gets the size of the list, so it comes
// after the listed ones but remains a candidate.
std::size_t rankOf(const std::string& comm) {
  const auto it = std::find(sessionHolders.begin(), sessionHolders.end(), comm);
  return static_cast<std::size_t>(it - sessionHolders.begin());
}

// A missing variable and an empty one give the same empty string, and the callers treat both as
// unset.
std::string lookup(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Session& s) {
  j = nlohmann::ordered_json::object();
  j["display"] = s.Display;
  if (!s.XAuthority.empty()) j["xauthority"] = s.XAuthority;
  if (!s.Bus.empty()) j["bus"] = s.Bus;
  if (!s.RuntimeDir.empty()) j["runtime_dir"] = s.RuntimeDir;
  j["found_in"] = s.From;
}

std::vector<std::string> Session::Env() const {
  std::vector<std::string> out;
  // The order here is the order of the result. Unset values are left out, because "NAME=" would
  // hand the child an empty variable.
  const std::pair<const char*, const std::string*> vars[] = {
      {"DISPLAY", &Display},
      {"XAUTHORITY", &XAuthority},
      {"DBUS_SESSION_BUS_ADDRESS", &Bus},
      {"XDG_RUNTIME_DIR", &RuntimeDir},
  };
  for (const auto& [name, value] : vars) {
    if (!value->empty()) out.push_back(std::string(name) + "=" + *value);
  }
  return out;
}

std::map<std::string, std::string> parseEnviron(std::string_view raw) {
  std::map<std::string, std::string> env;
  for (const auto piece : text::split(raw, '\0')) {
    const std::size_t eq = piece.find('=');
    // An entry with no equals sign, or with no name before it, is skipped. A repeated name keeps
    // its last value.
    if (eq == 0 || eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return env;
}

void SessionPicker::consider(long pid, const std::string& dir, const std::string& comm) {
  // A process whose environment can't be read is passed over without an error, as it may have
  // ended or belong to someone else.
  auto [raw, err] = readBounded(dir + "/environ");
  if (err) return;
  auto env = parseEnviron(raw.Text);
  if (lookup(env, "DISPLAY").empty()) return;
  const std::size_t rank = rankOf(comm);
  // Rank decides first and the higher pid breaks a tie, so the outcome does not depend on the
  // order in which processes are offered.
  if (rank < bestRank_ || (rank == bestRank_ && pid > bestPID_)) {
    bestRank_ = rank;
    bestPID_ = pid;
    bestEnv_ = std::move(env);
    bestFrom_ = "process " + comm + " (pid " + std::to_string(bestPID_) + ")";
  }
}

Result<Session> SessionPicker::picked(const Machine& m) const {
  // A negative pid means that no candidate was accepted.
  if (bestPID_ < 0) {
    return {{},
            Error::Worded(ErrNoSession.message() + " for uid " + std::to_string(m.UID) +
                              " on this machine: no process of the account carries DISPLAY. Is "
                              "anyone logged in to the desktop?",
                          ErrNoSession)};
  }
  Session s;
  s.Display = lookup(bestEnv_, "DISPLAY");
  s.XAuthority = lookup(bestEnv_, "XAUTHORITY");
  s.Bus = lookup(bestEnv_, "DBUS_SESSION_BUS_ADDRESS");
  s.RuntimeDir = lookup(bestEnv_, "XDG_RUNTIME_DIR");
  s.From = bestFrom_;
  // This default must come before the bus is derived, since the bus path is built from it.
  if (s.RuntimeDir.empty()) s.RuntimeDir = "/run/user/" + std::to_string(m.UID);
  if (s.Bus.empty()) {
    const std::string bus = text::joinPath({s.RuntimeDir, "bus"});
    // The socket is looked for beneath the machine's root, but the address is given without that
    // root.
    if (exists(m.path(bus))) s.Bus = "unix:path=" + bus;
  }
  return {s, {}};
}

// The dereference relies on scan filling FoundSession when its second argument is true.
Result<Session> Machine::session() const { return *scan({}, true).FoundSession; }

}  // namespace zelvoclient
