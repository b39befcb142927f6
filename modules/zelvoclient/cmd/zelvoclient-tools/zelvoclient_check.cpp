// The check tool: what the mesh's module for the client promises and relies
// on, each problem a finding that says what to do.
#include <string>

#include "footprint.h"
#include "zelvoclient.h"

namespace zelvoclient {

namespace {

// The one start the tray should have: the vendor's entry, run by dex.
std::string vendorEntry() { return "/etc/xdg/autostart/" + std::string(autostartEntry); }

void checkStarts(const Machine& m, CheckAnswer& a) {
  const Autostart entry = m.autostart(std::string(autostartEntry));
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

void checkWindowManager(const Machine& m, CheckAnswer& a) {
  for (std::string_view word : {launcherName, trayName}) {
    const auto lines = m.i3Starts(std::string(word));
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
void checkRunning(const Machine& m, CheckAnswer& a) {
  if (m.session().err) return;
  const std::pair<std::string_view, std::string_view> programs[] = {{launcherComm, launcherName},
                                                                    {trayComm, trayName}};
  for (const auto& [comm, name] : programs) {
    const Procs ps = m.procs(std::string(comm));
    const std::size_t count = ps ? ps->size() : 0;
    if (count == 0) {
      a.Findings.push_back(
          {"no " + std::string(name) + " runs in the desktop session", "zelvoclient_restart"});
    } else if (count > 1) {
      a.Findings.push_back({std::to_string(count) + " of " + std::string(name) + " run",
                            "zelvoclient_restart ends them all and starts one"});
    }
  }
}

}  // namespace

Result<CheckAnswer> Check(const Machine& m) {
  CheckAnswer a;
  auto [version, err] = m.installed(std::string(packageName));
  if (err) return {{}, err};
  if (version.empty()) {
    a.Findings.push_back(
        {"zelvoclient-vpn is not installed. It is outside the official "
         "repositories, so the mesh does not install it",
         "install it from the AUR by hand"});
  }

  const Service s = service(m);
  if (s.Active != "active" || s.Enabled != "enabled") {
    a.Findings.push_back(
        {"the service " + std::string(serviceUnit) + " is " + s.Active + " and " + s.Enabled,
         "push the module, which declares it running and enabled"});
  }

  checkStarts(m, a);

  // Only whether dex can run at all counts; what it prints or exits is its own.
  if (m.cmd(Duration::zero(), {}, "dex", {"--version"}).Err) {
    a.Findings.push_back({"dex, which runs the XDG autostart entries at login, is not installed",
                          "assign the i3 module, which installs it and runs it"});
  }

  checkWindowManager(m, a);
  checkRunning(m, a);
  a.OK = a.Findings.empty();
  return {std::move(a), {}};
}

}  // namespace zelvoclient
