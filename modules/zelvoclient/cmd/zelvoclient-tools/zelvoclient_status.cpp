// The status tool: one read-only look at the client on this machine.
#include "footprint.h"
#include "stdio/sys/together.h"
#include "zelvoclient.h"

namespace zelvoclient {

// The probes run side by side; only the package's origin waits for the
// package's version, since it is asked only of an installed package.
Result<StatusAnswer> Status(const Machine& m) {
  StatusAnswer a;
  Result<std::string> installed;
  Machine::Scan procs;
  stdio::sys::RunTogether({
      [&] {
        installed = m.installed(std::string(packageName));
        if (!installed.err && !installed.value.empty()) a.Foreign = foreign(m);
      },
      [&] { a.Service = service(m); },
      [&] {
        procs = m.scan({std::string(launcherComm), std::string(trayComm)}, false);
      },
      [&] {
        a.StartedBy = m.autostart(std::string(autostartEntry));
        a.Tunnel = tunnel(m);
      },
  });
  if (installed.err) return {{}, installed.err};
  a.Installed = std::move(installed.value);
  a.Launcher = named(procs.Named[0], std::string(launcherName));
  a.Tray = named(procs.Named[1], std::string(trayName));
  return {std::move(a), {}};
}

}  // namespace zelvoclient
