// The status tool: one read-only look at the client on this machine.
#include "footprint.h"
#include "zelvoclient.h"

namespace zelvoclient {

Result<StatusAnswer> Status(const Machine& m) {
  StatusAnswer a;
  a.Service = service(m);
  a.Launcher = named(m.procs(std::string(launcherComm)), std::string(launcherName));
  a.Tray = named(m.procs(std::string(trayComm)), std::string(trayName));
  a.StartedBy = m.autostart(std::string(autostartEntry));
  a.Tunnel = tunnel(m);
  auto [version, err] = m.installed(std::string(packageName));
  if (err) return {{}, err};
  a.Installed = std::move(version);
  if (!a.Installed.empty()) a.Foreign = foreign(m);
  return {std::move(a), {}};
}

}  // namespace zelvoclient
