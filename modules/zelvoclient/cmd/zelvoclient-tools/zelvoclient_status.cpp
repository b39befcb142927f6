// The status tool: one read-only look at the client on this machine.
#include "modules/zelvoclient/cmd/zelvoclient-tools/footprint.h"
#include "modules/zelvoclient/cmd/zelvoclient-tools/zelvoclient.h"
#include "stdio/sys/together.h"

namespace zelvoclient {

// The probes run side by side; only the package's origin waits for the
// package's version, since it is asked only of an installed package.
Result<StatusAnswer> Status(const Machine& m) {
  StatusAnswer a;
  Result<std::string> installed;
  Machine::Scan procs;
  stdio::sys::RunTogether({
      [&] {
        installed = m.installed(std::string(kPackage));
        if (!installed.err && !installed.value.empty()) a.Foreign = foreign(m);
      },
      [&] { a.Service = service(m); },
      [&] { procs = m.scan({std::string(kLauncherComm), std::string(kTrayComm)}, false); },
      [&] {
        a.StartedBy = m.autostart(std::string(kAutostartEntry));
        a.Tunnel = tunnel(m);
      },
  });
  if (installed.err) return {{}, installed.err};
  a.Installed = std::move(installed.value);
  a.Launcher = named(procs.Named[0], std::string(kLauncherName));
  a.Tray = named(procs.Named[1], std::string(kTrayName));
  return {std::move(a), {}};
}

}  // namespace zelvoclient
