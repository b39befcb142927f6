// The status tool: one read-only look at the client on this machine.
#include "modules/zelvoclient/cmd/zelvoclient-tools/footprint.h"
#include "modules/zelvoclient/cmd/zelvoclient-tools/zelvoclient.h"

namespace zelvoclient {

Result<StatusAnswer> Status(const Machine& m) {
  StatusAnswer a;
  a.Service = service(m);
  a.Launcher = named(m.procs(std::string(kLauncherComm)), std::string(kLauncherName));
  a.Tray = named(m.procs(std::string(kTrayComm)), std::string(kTrayName));
  a.StartedBy = m.autostart(std::string(kAutostartEntry));
  a.Tunnel = tunnel(m);
  auto [version, err] = m.installed(std::string(kPackage));
  if (err) return {{}, err};
  a.Installed = std::move(version);
  if (!a.Installed.empty()) a.Foreign = foreign(m);
  return {std::move(a), {}};
}

}  // namespace zelvoclient
