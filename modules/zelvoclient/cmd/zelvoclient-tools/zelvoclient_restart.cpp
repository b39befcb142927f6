// The restart tool: ends the tray and its launcher and starts the launcher
// again as a transient unit of the account's service manager, so that the new
// processes belong to the desktop session and outlive the tool server.
#include <chrono>

#include "footprint.h"
#include "zelvoclient.h"

namespace zelvoclient {

namespace {

// The restart's worst case fits its call's bound with each step's own
// deadline: the stop's 5 s grace, the old unit's stop (5 s) and the start
// (8 s), each with the 2 s its output may stay open, and the 4 s wait for
// the launcher make 26 s of the 30 s. Status and check run up to six
// commands of 5-10 s, one after another when no side thread is free; the
// runner ends those that would pass the call's bound at it.
constexpr auto restartGrace = std::chrono::seconds(5);
constexpr auto launcherWait = std::chrono::seconds(4);

}  // namespace

Result<RestartAnswer> Restart(const Machine& m) {
  auto [session, err] = m.session();
  if (err) return {{}, err};

  RestartAnswer a;
  a.Session = session;
  a.Unit = std::string(trayUnit) + ".service";

  const std::string launcher(launcherComm);
  // Launchers first, so that none of them brings up a tray while the trays go.
  Stopped stopped = m.stop(restartGrace, {launcher, std::string(trayComm)});
  a.Ended = std::move(stopped.ended);
  a.Killed = std::move(stopped.killed);

  if (Error started = m.detach(session, std::string(trayUnit), {std::string(launcherPath)})) {
    return {{}, started};
  }
  a.Running = named(m.waitFor(launcher, launcherWait), std::string(launcherName));
  a.Tunnel = tunnel(m);
  if (a.Running.empty()) {
    return {{},
            Error::New("the launcher was started as " + a.Unit + " but no " +
                       std::string(launcherName) + " process appeared within 4 s")};
  }
  return {std::move(a), {}};
}

}  // namespace zelvoclient
