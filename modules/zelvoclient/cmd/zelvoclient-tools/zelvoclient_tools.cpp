// The tool table of zelvoclient-tools: the three tools as the mesh lists them.
#include "zelvoclient.h"

namespace zelvoclient {

// The handlers keep a reference to m, so the machine must outlive the returned table. They take no
// parameter, which leaves each tool without an input schema. Every run calls its operation anew,
// so no state is kept between calls. The order here is the order in which the tools are listed,
// and the tests index into it. The 5 s in the restart's description repeats restartGrace by hand,
// so a change to one needs the other.
std::vector<stdio::Tool> tools(const Machine& m) {
  return {
      stdio::MakeTool(
          "zelvoclient_status",
          "The VPN client: the installed version and whether it came from outside the official "
          "repositories, the vendor's service (active, enabled), whether the tray and its launcher "
          "run (pid, since, scope or unit), what starts the tray at login, and whether a tunnel is "
          "up (a count; never a name, an address, a gateway or a profile). (r)",
          [&m] { return Status(m); }),
      stdio::MakeTool(
          "zelvoclient_restart",
          "End the tray and its launcher (asked first, then forced after 5 s) and start the "
          "launcher again in the operator's desktop session, under the account's service manager. "
          "The tunnel is the service's and is not touched. Needs someone logged in to the desktop. "
          "(a)",
          [&m] { return Restart(m); }),
      stdio::MakeTool(
          "zelvoclient_check",
          "Check what the module promises and relies on: the package is installed (by hand: it is "
          "outside the official repositories); the service runs and is enabled; the tray has "
          "exactly one start (the vendor's XDG autostart entry, which the session's dex runs; no "
          "window-manager exec); and the tray and its launcher run once in a desktop session. "
          "Being connected is not checked. (r)",
          [&m] { return Check(m); }),
  };
}

}  // namespace zelvoclient
