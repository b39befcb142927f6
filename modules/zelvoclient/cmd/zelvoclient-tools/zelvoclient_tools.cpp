// The tool table of zelvoclient-tools: the three tools as the mesh lists them.
#include <functional>

#include "modules/zelvoclient/cmd/zelvoclient-tools/zelvoclient.h"

namespace zelvoclient {

namespace {

// A tool function over m: the operation's record as the answer, or its error.
template <class Record>
std::function<stdio::Answer(const nlohmann::json&)> serving(
    const Machine& m, Result<Record> (*operation)(const Machine&)) {
  return [&m, operation](const nlohmann::json&) {
    auto [record, err] = operation(m);
    if (err) return stdio::Answer{nullptr, err};
    return stdio::Answer{nlohmann::ordered_json(record), {}};
  };
}

}  // namespace

std::vector<stdio::Tool> tools(const Machine& m) {
  return {
      {"zelvoclient_status",
       "The VPN client: the installed version and whether it came from outside the official "
       "repositories, the vendor's service (active, enabled), whether the tray and its launcher "
       "run (pid, since, scope or unit), what starts the tray at login, and whether a tunnel is up "
       "(a count; never a name, an address, a gateway or a profile). (r)",
       std::nullopt, serving(m, Status)},
      {"zelvoclient_restart",
       "End the tray and its launcher (asked first, then forced after 5 s) and start the launcher "
       "again in the operator's desktop session, under the account's service manager. The tunnel "
       "is the service's and is not touched. Needs someone logged in to the desktop. (a)",
       std::nullopt, serving(m, Restart)},
      {"zelvoclient_check",
       "Check what the module promises and relies on: the package is installed (by hand: it is "
       "outside the official repositories); the service runs and is enabled; the tray has exactly "
       "one start (the vendor's XDG autostart entry, which the session's dex runs; no "
       "window-manager exec); and the tray and its launcher run once in a desktop session. Being "
       "connected is not checked. (r)",
       std::nullopt, serving(m, Check)},
  };
}

}  // namespace zelvoclient
