// What the VPN-client tools cost beyond the outside commands they must run:
// zelvoclient_status and zelvoclient_check as tools/call round trips on this
// machine's real /proc, with fake commands that answer at once, side by side
// with a minimal loop that runs the same commands one after another; and the
// program's cold start to its initialize reply beside the library's example
// server. Rounds alternate between the two sides and medians are compared
// within this one run, since the machine is shared.
//   zelvoclient-bench [--smoke | rounds]
// --smoke takes every figure once: to see that the benchmark runs, not to
// read its figures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
using bench::median;
using bench::microsTaken;

// A tool server on pipes: one request line written, its reply line read.
class Server {
 public:
  Server(const std::string& path, const std::vector<std::string>& env)
      : server_({path}, {.env = env, .envOnly = true, .keepErrors = false}) {}

  std::string RoundTrip(const std::string& line) {
    server_.sendLine(line);
    return server_.readLine();
  }

 private:
  meshtest::Server server_;
};

// Reads the named files of every process under /proc, as bare as it gets: the
// least that a look at the process table costs on this machine.
void ReadProcessTable(const std::vector<const char*>& files) {
  char buf[65536];
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    for (const char* f : files) {
      const int fd = open((e.path() / f).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  }
}

std::string Call(long id, const char* tool) { return meshtest::toolCall(id, tool); }

const std::string kInitialize =
    meshtest::request(1, "initialize",
                      {{"protocolVersion", "2025-03-26"},
                       {"capabilities", nlohmann::json::object()},
                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : 200;
  const meshtest::TempDir fakes;
  fs::create_directories(fakes / "home");
  for (const char* name : {"systemctl", "pacman", "dex"})
    fs::create_symlink(FAKE_BINARY, fakes / name);
  const std::string& bin = fakes.path();

  std::vector<std::string> env = {"PATH=" + bin, "HOME=" + bin + "/home",
                                  "MESH_OPERATOR_HOME=" + bin + "/home"};
  long processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    processes += std::all_of(name.begin(), name.end(), ::isdigit);
  }

  const std::vector<std::vector<std::string>> statusCommands = {
      {"systemctl", "is-active", "zelvoclient.service"},
      {"systemctl", "is-enabled", "zelvoclient.service"},
      {"pacman", "-Q", "zelvoclient-vpn"},
      {"pacman", "-Qqm", "zelvoclient-vpn"}};
  const std::vector<std::vector<std::string>> checkCommands = {
      {"pacman", "-Q", "zelvoclient-vpn"},
      {"systemctl", "is-active", "zelvoclient.service"},
      {"systemctl", "is-enabled", "zelvoclient.service"},
      {"dex", "--version"}};
  const auto loop = [&](const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
      std::vector<std::string> command = c;
      command[0] = bin + "/" + c[0];
      bench::bareRun(command);
    }
  };

  // What the tools must read besides: the process table once per program for
  // status (launcher, tray), and for check the session's look at every
  // process's environment before the same two.
  const auto statusFloor = [&] {
    loop(statusCommands);
    ReadProcessTable({"comm"});
    ReadProcessTable({"comm"});
  };
  const auto checkFloor = [&] {
    loop(checkCommands);
    ReadProcessTable({"status", "environ"});
    ReadProcessTable({"comm"});
    ReadProcessTable({"comm"});
  };

  std::vector<double> status, statusLoop, statusBare, check, checkLoop, checkBare;
  {
    Server server(TOOLS_BINARY, env);
    long id = 0;
    const std::string first = server.RoundTrip(Call(++id, "zelvoclient_status"));
    std::printf("a status answer here: %s\n\n", first.c_str());
    for (int r = 0; r < rounds; ++r) {
      status.push_back(microsTaken([&] { server.RoundTrip(Call(++id, "zelvoclient_status")); }));
      statusLoop.push_back(microsTaken([&] { loop(statusCommands); }));
      statusBare.push_back(microsTaken(statusFloor));
      check.push_back(microsTaken([&] { server.RoundTrip(Call(++id, "zelvoclient_check")); }));
      checkLoop.push_back(microsTaken([&] { loop(checkCommands); }));
      checkBare.push_back(microsTaken(checkFloor));
    }
  }

  std::vector<double> cold, coldLibrary;
  for (int r = 0; r < (smoke ? 1 : std::max(rounds / 4, 10)); ++r) {
    cold.push_back(microsTaken([&] { Server(TOOLS_BINARY, env).RoundTrip(kInitialize); }));
    coldLibrary.push_back(
        microsTaken([&] { Server(LIBRARY_EXAMPLE, env).RoundTrip(kInitialize); }));
  }

  std::printf(
      "zelvoclient-tools on this machine's /proc (%ld processes), fake commands that answer "
      "at once, %d rounds, medians:\n",
      processes, rounds);
  const auto row = [](const char* what, double tool, double commands, double bare) {
    std::printf(
        "  %s\n    tools/call                          %7.0f us\n"
        "    its 4 commands in a loop            %7.0f us   ratio %.2f\n"
        "    the loop and bare reads of /proc    %7.0f us   ratio %.2f\n",
        what, tool, commands, tool / commands, bare, tool / bare);
  };
  row("zelvoclient_status", median(status), median(statusLoop), median(statusBare));
  row("zelvoclient_check", median(check), median(checkLoop), median(checkBare));
  std::printf("cold start to the initialize reply, %zu starts each, medians:\n", cold.size());
  std::printf("  zelvoclient-tools %8.0f us\n", median(cold));
  std::printf("  example-tools     %8.0f us   (the library alone)   ratio %.3f\n",
              median(coldLibrary), median(cold) / median(coldLibrary));
  return 0;
}
