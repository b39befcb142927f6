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
    Procs ps = procs(name);
    if (!ps) continue;
    if (!all) all.emplace();
    all->insert(all->end(), ps->begin(), ps->end());
  }
  return stopProcs(grace, all);
}

Stopped Machine::stopProcs(Duration grace, const Procs& ps) const {
  Stopped result;
  if (!ps) return result;
  std::vector<long> signalled;
  for (const auto& p : *ps) {
    if (!Kill(p.PID, SIGTERM)) signalled.push_back(p.PID);
  }
  // A signalled process that has become a zombie has ended, whether or not
  // its parent ever collects it.
  const auto alive = [&](long pid) { return running(path("/proc/" + std::to_string(pid))); };
  const auto anyAlive = [&] { return std::any_of(signalled.begin(), signalled.end(), alive); };

  for (Duration waited{}; waited < grace && anyAlive(); waited += stopPoll) Sleep(stopPoll);

  std::vector<long> left;
  std::copy_if(signalled.begin(), signalled.end(), std::back_inserter(left), alive);
  for (const long pid : left) {
    if (Kill(pid, SIGKILL)) continue;
    if (!result.killed) result.killed.emplace();
    result.killed->push_back(pid);
  }
  for (const long pid : signalled) {
    const bool killed = result.killed && std::find(result.killed->begin(), result.killed->end(),
                                                   pid) != result.killed->end();
    if (killed) continue;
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
