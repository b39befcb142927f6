// Whether the read-only VPN-client tools wait for their slowest command and
// not for the sum: zelvoclient_status and zelvoclient_check as tools/call
// round trips through one session of the real program, with the real pacman
// on a throwaway package database and stand-ins of fixed latency for
// systemctl (7 ms) and dex (50 ms), taken in interleaved rounds beside
//   (a) the slowest command or chain of dependent commands alone: status's
//       pacman -Q then pacman -Qqm (the origin is asked only of an installed
//       package), check's dex --version;
//   (b) every command of the tool, one after another.
// Target: each round trip at most 1.2 times (a).
//   zelvoclient-together-bench [--smoke | rounds]
// --smoke takes every figure once: to see that the benchmark runs, not to
// read its figures.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/baseline.h"
#include "support/requests.h"
#include "support/server.h"
#include "support/stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Command = std::vector<std::string>;

void runAll(const std::vector<Command>& commands) {
  for (const Command& command : commands) bench::bareRun(command);
}

// Prints one tool's figures: its round trip beside (a) and (b).
void row(const char* tool, const char* slowest, const std::vector<bench::Summary>& t) {
  std::printf(
      "  %s\n"
      "    tools/call round trip          %7.1f ms (spread %.1f)\n"
      "    (a) %-26s %7.1f ms (spread %.1f)   ratio %.2f (target 1.2 at most)\n"
      "    (b) all its commands in turn   %7.1f ms (spread %.1f)   ratio %.2f\n",
      tool, t[0].median / 1000, t[0].spread / 1000, slowest, t[1].median / 1000, t[1].spread / 1000,
      t[0].median / t[1].median, t[2].median / 1000, t[2].spread / 1000, t[0].median / t[2].median);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : 40;
  const meshtest::TempDir dir;
  const std::string root = dir / "pkgroot";
  if (meshtest::run({"bash", PACMAN_ROOT_SCRIPT, root, "zelvoclient-vpn", "3.2.1-1"}).status != 0) {
    std::fprintf(stderr, "zelvoclient-together-bench: the throwaway package cannot be made\n");
    return 1;
  }
  // The real pacman through the database's wrapper; systemctl and dex stand-ins.
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir / "home");
  fs::create_symlink(root + "/.path/pacman", bin + "/pacman");
  for (const char* name : {"systemctl", "dex"}) fs::create_symlink(FAKE_BINARY, bin + "/" + name);
  ::setenv("BENCH_LATENCY_MS_systemctl", "7", 1);
  ::setenv("BENCH_LATENCY_MS_dex", "50", 1);
  const std::string path = bin + ":/usr/bin:/bin";

  meshtest::Server server({TOOLS_BINARY}, {.env = {"PATH=" + path, "HOME=" + dir / "home",
                                                   "MESH_OPERATOR_HOME=" + dir / "home"},
                                           .keepErrors = false});
  long id = 0;
  const auto call = [&](const char* tool) {
    server.sendLine(meshtest::toolCall(++id, tool));
    return server.readLine();
  };
  std::printf("a status answer here: %s\n", call("zelvoclient_status").c_str());
  std::printf("a check answer here: %s\n\n", call("zelvoclient_check").c_str());

  const Command isActive = {bin + "/systemctl", "is-active", "zelvoclient.service"};
  const Command isEnabled = {bin + "/systemctl", "is-enabled", "zelvoclient.service"};
  const Command version = {bin + "/pacman", "-Q", "zelvoclient-vpn"};
  const Command origin = {bin + "/pacman", "-Qqm", "zelvoclient-vpn"};
  const Command dex = {bin + "/dex", "--version"};

  const auto status = bench::sideBySide(rounds, {[&] { call("zelvoclient_status"); },
                                                 [&] {
                                                   runAll({version, origin});
                                                 },
                                                 [&] {
                                                   runAll({isActive, isEnabled, version, origin});
                                                 }});
  const auto check =
      bench::sideBySide(rounds, {[&] { call("zelvoclient_check"); }, [&] { runAll({dex}); },
                                 [&] {
                                   runAll({version, isActive, isEnabled, dex});
                                 }});
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "zelvoclient-tools, real pacman, systemctl 7 ms and dex 50 ms stand-ins, %d rounds, "
      "medians; load average %.2f %.2f %.2f:\n",
      rounds, load[0], load[1], load[2]);
  row("zelvoclient_status", "pacman -Q, then -Qqm", status);
  row("zelvoclient_check", "dex --version", check);
  return 0;
}
