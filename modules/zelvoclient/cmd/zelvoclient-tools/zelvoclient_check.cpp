// The check tool: what the mesh's module for the client promises and relies
// on, each problem a finding that says what to do.
#include <string>

#include "footprint.h"
#include "stdio/sys/together.h"
#include "zelvoclient.h"

namespace zelvoclient {

namespace {

// What the check looks at, gathered side by side before any finding is made.
struct Looked {
  Result<std::string> installed;
  Service service;
  Autostart entry;
  bool dexRuns = false;
  std::optional<std::vector<std::string>> i3Starts[2];  // the launcher's, the tray's
  Machine::Scan procs;                                  // the launcher, the tray, the session
};

Looked look(const Machine& m) {
  Looked l;
  stdio::sys::RunTogether({
      [&] { l.installed = m.installed(std::string(packageName)); },
      [&] { l.service = service(m); },
      // Only whether dex can run at all counts; what it prints or exits is its own.
      [&] { l.dexRuns = !m.cmd(Duration::zero(), {}, "dex", {"--version"}).Err; },
      [&] {
        l.procs = m.scan({std::string(launcherComm), std::string(trayComm)}, true);
      },
      [&] {
        l.entry = m.autostart(std::string(autostartEntry));
        l.i3Starts[0] = m.i3Starts(std::string(launcherName));
        l.i3Starts[1] = m.i3Starts(std::string(trayName));
      },
  });
  return l;
}

// The one start the tray should have: the vendor's entry, run by dex.
std::string vendorEntry() { return "/etc/xdg/autostart/" + std::string(autostartEntry); }

void checkStarts(const Autostart& entry, CheckAnswer& a) {
  if (!entry.Starts) {
    a.Findings.push_back(
        {"the tray does not start with the session (" + entry.Because + ")",
         "remove ~/.config/autostart/Dozazevev.desktop if it hides the vendor's entry; if the "
         "vendor's is gone, reinstall zelvoclient-vpn, whose install links it"});
    return;
  }
  a.Starts.push_back("XDG autostart: " + entry.From);
  if (entry.From != vendorEntry()) {
    a.Findings.push_back({"the account's own " + entry.From + " replaces the vendor's entry",
                          "remove it, so the vendor's entry is the one start"});
  }
}

void checkWindowManager(const Looked& l, CheckAnswer& a) {
  for (const auto& lines : l.i3Starts) {
    if (!lines) continue;
    for (const std::string& line : *lines) {
      a.Starts.push_back("window manager: " + line);
      a.Findings.push_back(
          {"a second start: " + line,
           "remove the line; the vendor's autostart entry is the tray's one start"});
    }
  }
}

// Only meaningful while someone is logged in: with nobody at the desktop no
// tray is expected, so the machine can still pass.
void checkRunning(const Machine::Scan& procs, CheckAnswer& a) {
  if (procs.FoundSession->err) return;
  const std::string_view names[] = {launcherName, trayName};
  for (std::size_t i = 0; i < 2; ++i) {
    const Procs& ps = procs.Named[i];
    const std::size_t count = ps ? ps->size() : 0;
    if (count == 0) {
      a.Findings.push_back(
          {"no " + std::string(names[i]) + " runs in the desktop session", "zelvoclient_restart"});
    } else if (count > 1) {
      a.Findings.push_back({std::to_string(count) + " of " + std::string(names[i]) + " run",
                            "zelvoclient_restart ends them all and starts one"});
    }
  }
}

}  // namespace

Result<CheckAnswer> Check(const Machine& m) {
  const Looked l = look(m);
  if (l.installed.err) return {{}, l.installed.err};
  CheckAnswer a;
  if (l.installed.value.empty()) {
    a.Findings.push_back(
        {"zelvoclient-vpn is not installed. It is outside the official "
         "repositories, so the mesh does not install it",
         "install it from the AUR by hand"});
  }

  if (l.service.Active != "active" || l.service.Enabled != "enabled") {
    a.Findings.push_back({"the service " + std::string(serviceUnit) + " is " + l.service.Active +
                              " and " + l.service.Enabled,
                          "push the module, which declares it running and enabled"});
  }

  checkStarts(l.entry, a);

  if (!l.dexRuns) {
    a.Findings.push_back({"dex, which runs the XDG autostart entries at login, is not installed",
                          "assign the i3 module, which installs it and runs it"});
  }

  checkWindowManager(l, a);
  checkRunning(l.procs, a);
  a.OK = a.Findings.empty();
  return {std::move(a), {}};
}

}  // namespace zelvoclient
