// Detached starts under the account's service manager, orderly stopping of
// the account's processes, and waiting for a process to appear. Every pause
// goes through Sleep and every signal through Kill.
#include <signal.h>

#include <algorithm>

#include "desktop.h"

namespace zelvoclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration stopPoll = milliseconds(200);
constexpr Duration appearPoll = milliseconds(250);
constexpr Duration unitStopTimeout = seconds(5);
constexpr Duration unitStartTimeout = seconds(8);

}  // namespace

Error Machine::detach(const Session& s, const std::string& unit,
                      const std::vector<std::string>& argv) const {
  const auto env = s.Env();
  // A unit of that name left from an earlier start is ended first; there may
  // be none, so the outcome does not matter.
  cmd(unitStopTimeout, env, "systemctl", {"--user", "stop", unit + ".service"});

  std::vector<std::string> args = {"--user", "--collect", "--quiet", "--unit=" + unit};
  if (!s.Display.empty()) args.push_back("--setenv=DISPLAY=" + s.Display);
  if (!s.XAuthority.empty()) args.push_back("--setenv=XAUTHORITY=" + s.XAuthority);
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return failed(cmd(unitStartTimeout, env, "systemd-run", args), "systemd-run", args);
}

Stopped Machine::stop(Duration grace, const std::vector<std::string>& names) const {
  Procs all;
  for (const auto& name : names) {
    // A forked child that has not yet run its own program is ended with the
    // rest: left alone, it could go on to start a second tray.
    Procs ps = procs(name, Listing::Every);
    if (!ps) continue;
    if (!all) all.emplace();
    all->insert(all->end(), ps->begin(), ps->end());
  }
  return stopProcs(grace, all);
}

Stopped Machine::stopProcs(Duration grace, const Procs& ps) const {
  Stopped result;
  if (!ps) return result;
  // What ends, in the order asked: the processes signalled, and those gone
  // already when they were to be signalled. Listed alive a moment before,
  // the latter were ended by something else in between, such as the service
  // manager ending the rest of a unit whose main process had just gone. A
  // process that may not be signalled is in neither result: its end was
  // neither asked for nor seen.
  std::vector<long> ending;
  std::vector<long> signalled;
  for (const auto& p : *ps) {
    const Error refused = Kill(p.PID, SIGTERM);
    if (!refused) signalled.push_back(p.PID);
    if (!refused || refused.Is(ErrNoSuchProcess)) ending.push_back(p.PID);
  }
  // A signalled process that has become a zombie has ended, whether or not
  // its parent ever collects it.
  const auto alive = [&](long pid) { return running(path("/proc/" + std::to_string(pid))); };
  const auto anyAlive = [&] { return std::any_of(signalled.begin(), signalled.end(), alive); };

  for (Duration waited{}; waited < grace && anyAlive(); waited += stopPoll) Sleep(stopPoll);

  // Each process is looked at right before it would be forced, so that one
  // that ends meanwhile is not. One gone between that look and SIGKILL ended
  // of itself and was not killed; one that may no longer be signalled was
  // neither forced nor seen to end.
  std::vector<long> notEnded;
  for (const long pid : signalled) {
    if (!alive(pid)) continue;
    const Error refused = Kill(pid, SIGKILL);
    if (!refused) {
      if (!result.killed) result.killed.emplace();
      result.killed->push_back(pid);
    }
    if (!refused || !refused.Is(ErrNoSuchProcess)) notEnded.push_back(pid);
  }
  for (const long pid : ending) {
    if (std::find(notEnded.begin(), notEnded.end(), pid) != notEnded.end()) continue;
    if (!result.ended) result.ended.emplace();
    result.ended->push_back(pid);
  }
  return result;
}

Procs Machine::waitForOf(const std::string& comm, const std::string& word, Duration d) const {
  for (Duration waited{};; waited += appearPoll) {
    Procs found = procsOf(comm, word);
    if (found || waited >= d) return found;
    Sleep(appearPoll);
  }
}

Procs Machine::waitFor(const std::string& comm, Duration d) const { return waitForOf(comm, "", d); }

}  // namespace zelvoclient
