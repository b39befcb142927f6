// Whether node-varrow.links waits for its slowest command and not for the
// sum: the call as a tools/call round trip through one session of the real
// program, with the real ip in a network namespace of its own (three veth
// links with addresses of both families, default routes of both families
// over them) and a stand-in for tscli that sleeps 10 ms, taken in
// interleaved rounds beside
//   (a) the slowest of its commands alone;
//   (b) its four commands one after another.
// Target: the round trip at most 1.2 times (a).
//   varrow-links-together-bench [--smoke | rounds]
// --smoke takes every figure once: to see that the benchmark runs, not to
// read its figures. Needs root for the namespace: without one it says why
// and ends with success, except under CI, where it fails.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/baseline.h"
#include "support/files.h"
#include "support/server.h"
#include "support/stats.h"
#include "support/temp_dir.h"

namespace {

using Command = std::vector<std::string>;

// Links and default routes in this process's own network namespace: veth0
// to veth2 with an IPv4 and an IPv6 address each; IPv4 defaults over veth0
// and veth1, an IPv6 default over veth2. Empty when all were made, else what
// failed.
std::string makeLinks() {
  std::vector<Command> steps = {{"ip", "link", "set", "lo", "up"}};
  for (int i = 0; i < 3; ++i) {
    const std::string link = "veth" + std::to_string(i);
    const std::string peer = "peer" + std::to_string(i);
    const std::string n = std::to_string(i + 1);
    steps.push_back({"ip", "link", "add", link, "type", "veth", "peer", "name", peer});
    steps.push_back({"ip", "addr", "add", "10." + n + ".0.2/24", "dev", link});
    steps.push_back({"ip", "-6", "addr", "add", "fd0" + n + "::2/64", "dev", link, "nodad"});
    steps.push_back({"ip", "link", "set", link, "up"});
    steps.push_back({"ip", "link", "set", peer, "up"});
  }
  steps.push_back({"ip", "route", "add", "default", "via", "10.1.0.1", "metric", "100"});
  steps.push_back({"ip", "route", "add", "default", "via", "10.2.0.1", "metric", "200"});
  steps.push_back({"ip", "-6", "route", "add", "default", "via", "fd03::1", "dev", "veth2"});
  for (const Command& step : steps) {
    const meshtest::Ran ran = meshtest::run(step);
    if (ran.status != 0) return step[1] + " " + step[2] + " failed: " + ran.err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : 100;
  std::string unavailable;
  if (::unshare(CLONE_NEWNET) != 0) {
    unavailable = std::string("no network namespace of its own: ") + std::strerror(errno);
  } else {
    unavailable = makeLinks();
  }
  if (!unavailable.empty()) {
    std::printf("varrow-links-together-bench: skipped, %s\n", unavailable.c_str());
    return std::getenv("CI") ? 1 : 0;
  }

  const meshtest::TempDir dir;
  const std::string tscli = dir / "bin/tscli";
  meshtest::writeFile(dir / "tscli.out",
                      "GENERAL.DEVICE:veth0\nGENERAL.STATE:100 (connected)\n"
                      "IP4.DNS[1]:10.1.0.1\nIP4.DOMAIN[1]:lab.example\n");
  meshtest::writeScript(tscli, "sleep 0.01\nexec cat '" + dir / "tscli.out" + "'\n");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin" + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(),
           1);

  const std::vector<Command> commands = {
      {"ip", "-j", "address", "show"},
      {"ip", "-j", "-4", "route", "show", "default"},
      {"ip", "-j", "-6", "route", "show", "default"},
      {tscli, "-t", "-f", "GENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN",
       "device", "show"}};
  // Each command alone first, to know which is the slowest here.
  std::vector<std::function<void()>> alone;
  alone.reserve(commands.size());
  for (const Command& command : commands) alone.push_back([&command] { bench::bareRun(command); });
  const std::vector<bench::Summary> each = bench::sideBySide(std::max(rounds / 2, 1), alone);
  const std::size_t slowest = static_cast<std::size_t>(
      std::max_element(each.begin(), each.end(),
                       [](const auto& a, const auto& b) { return a.median < b.median; }) -
      each.begin());

  meshtest::Server session({VARROW_TOOLS}, {.keepErrors = false});
  std::printf("a links answer here: %s\n\n", session.call("node-varrow.links", 0).first.c_str());
  long id = 0;
  const auto t = bench::sideBySide(rounds, {[&] {
                                              if (session.call("node-varrow.links", ++id).second)
                                                std::abort();
                                            },
                                            [&] { bench::bareRun(commands[slowest]); },
                                            [&] {
                                              for (const Command& command : commands)
                                                bench::bareRun(command);
                                            }});

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "node-varrow.links, the real ip in a namespace of its own, a tscli stand-in that sleeps 10 "
      "ms, "
      "%d rounds, medians; load average %.2f %.2f %.2f:\n",
      rounds, load[0], load[1], load[2]);
  const char* names[] = {"ip address", "ip -4 route", "ip -6 route", "tscli"};
  for (std::size_t i = 0; i < each.size(); ++i) {
    std::printf("    %-12s alone %6.2f ms (spread %.2f)\n", names[i], each[i].median / 1000,
                each[i].spread / 1000);
  }
  std::printf(
      "    tools/call round trip          %6.2f ms (spread %.2f)\n"
      "    (a) the slowest, %-12s  %6.2f ms (spread %.2f)   ratio %.2f (target 1.2 at most)\n"
      "    (b) all four in turn           %6.2f ms (spread %.2f)   ratio %.2f\n",
      t[0].median / 1000, t[0].spread / 1000, names[slowest], t[1].median / 1000,
      t[1].spread / 1000, t[0].median / t[1].median, t[2].median / 1000, t[2].spread / 1000,
      t[0].median / t[2].median);
  return 0;
}
