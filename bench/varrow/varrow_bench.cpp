// varrow-tools' figures, measured side by side in one run:
//   1. a node-varrow.links call through the program against running its four
//      commands (three ip listings and tscli) one after another in a minimal loop;
//   2. the resolver file report with 200 and with 2,000 files in the file's
//      directory, a handful of them beside it;
//   3. two hundred concurrent calls of each tool, every reply one whole line;
//   4. one command through the runner against a bare posix_spawn and waitpid
//      in a minimal loop, in alternating rounds;
//   5. the peak resident memory of one links call against an ip that writes
//      without end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/varrow-e2e/session.h"
#include "varrow.h"

namespace {

using Clock = std::chrono::steady_clock;
using varrow::e2e::Session;
using varrow::e2e::TempDir;
using varrow::e2e::writeScript;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The least a caller can do to run a command and take its output.
void runPlain(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[65536];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
}

void linksAgainstItsCommands() {
  constexpr int rounds = 5;
  constexpr int perRound = 20;
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "-j", "address", "show"},
      {"ip", "-j", "-4", "route", "show", "default"},
      {"ip", "-j", "-6", "route", "show", "default"},
      {"tscli", "-t", "-f", "GENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN",
       "device", "show"}};
  Session session({VARROW_TOOLS});
  for (int i = 0; i < 5; ++i) session.call("node-varrow.links", i);
  double tool = 0;
  double loop = 0;
  double runner = 0;
  // Alternating rounds, so that a change in the machine's load falls on both.
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      if (session.call("node-varrow.links", i).second) std::abort();
    }
    tool += millisecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      for (const auto& command : commands) runPlain(command);
    }
    loop += millisecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      for (const auto& command : commands) {
        (void)varrow::execRunner(varrow::Context{}, command[0],
                                 {command.begin() + 1, command.end()});
      }
    }
    runner += millisecondsSince(start);
  }
  const int calls = rounds * perRound;
  std::printf(
      "links: tools/call round trip %.3f ms, its four commands in a minimal loop %.3f ms, "
      "ratio %.3f (%d calls each)\n",
      tool / calls, loop / calls, tool / loop, calls);
  std::printf("links: the same four commands through execRunner %.3f ms, ratio %.3f\n",
              runner / calls, runner / loop);
}

double resolversWith(int files) {
  TempDir dir;
  const std::string path = dir / "resolv.conf";
  varrow::e2e::writeFile(path, "nameserver 10.0.0.53\n");
  for (const char* beside : {".bak", ".orig", ".save", ".d-old", ".1"}) {
    varrow::e2e::writeFile(path + beside, "# Managed by the mesh\nnameserver 10.0.0.1\n");
  }
  for (int i = 0; i < files - 6; ++i) {
    varrow::e2e::writeFile(dir / ("unit-" + std::to_string(i) + ".conf"), "x\n");
  }
  varrow::Machine machine;
  machine.ResolvPath = path;
  machine.Running = varrow::running;
  constexpr int calls = 200;
  for (int i = 0; i < 10; ++i) (void)machine.ReadResolvers();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (machine.ReadResolvers().err) std::abort();
  }
  return millisecondsSince(start) / calls;
}

void concurrentCalls() {
  constexpr int perTool = 200;
  Session session({VARROW_TOOLS});
  const std::string requests = varrow::e2e::callsOfBothTools(perTool);
  const auto start = Clock::now();
  session.send(requests);
  std::set<int> ids;
  int whole = 0;
  for (int i = 0; i < 2 * perTool; ++i) {
    const auto reply = nlohmann::json::parse(session.readLine(), nullptr, false);
    if (reply.is_discarded() || !reply.contains("result")) continue;
    ++whole;
    ids.insert(reply["id"].get<int>());
  }
  std::printf(
      "concurrent: %d calls of each tool at once: %d whole reply lines, %zu distinct ids, "
      "all answered in %.1f ms\n",
      perTool, whole, ids.size(), millisecondsSince(start));
}

// The least a caller can do to run a command: start it and wait for it.
void spawnAndWait(const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path, &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

double medianOf(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void runnerAgainstABareSpawn() {
  constexpr int rounds = 400;
  std::vector<double> ours;
  std::vector<double> bare;
  // Alternating, so that the machine's noise falls on both alike.
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (varrow::execRunner(varrow::Context{}, "true", {}).err) std::abort();
    ours.push_back(millisecondsSince(start) * 1000);
    start = Clock::now();
    spawnAndWait("/bin/true");
    bare.push_back(millisecondsSince(start) * 1000);
  }
  const double runner = medianOf(ours);
  const double plain = medianOf(bare);
  std::printf(
      "runner: true through execRunner %.0f us, bare posix_spawn and waitpid %.0f us, ratio %.3f "
      "(median of %d each; target 1.1 at most)\n",
      runner, plain, runner / plain, rounds);
}

void linksAgainstAnEndlessIp() {
  TempDir dir;
  writeScript(dir / "bin/ip", "exec yes '[{\"ifname\":\"eth0\",\"operstate\":\"UP\"},'\n");
  writeScript(dir / "bin/tscli", "exit 0\n");
  Session session({VARROW_TOOLS}, {"PATH=" + dir / "bin" + ":/usr/bin:/bin"});
  session.send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
  session.readLine();
  const long before = session.peakResidentBytes();
  const auto start = Clock::now();
  const auto [text, isError] = session.call("node-varrow.links");
  const double took = millisecondsSince(start);
  const long peak = session.peakResidentBytes();
  std::printf(
      "memory: one links call against an ip that writes without end: peak resident %.1f MiB "
      "(%.1f MiB before the call; target 64 MiB at most), answered in %.0f ms: %s%s\n",
      peak / 1048576.0, before / 1048576.0, took, isError ? "error: " : "", text.c_str());
}

}  // namespace

int main() {
  TempDir dir;
  writeScript(dir / "bin/tscli",
              "cat <<'END'\nGENERAL.DEVICE:eth0\nGENERAL.STATE:100 (connected)\n"
              "IP4.DNS[1]:192.0.2.53\nIP4.DOMAIN[1]:lab.example\nGENERAL.DEVICE:lo\n"
              "GENERAL.STATE:10 (unmanaged)\nEND\n");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin" + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(),
           1);

  linksAgainstItsCommands();
  const double few = resolversWith(200);
  const double many = resolversWith(2000);
  std::printf(
      "resolvers: %.3f ms a report with 200 files in the directory, %.3f ms with 2,000, "
      "growth %.2fx for 10x the files\n",
      few, many, many / few);
  {
    Session session({VARROW_TOOLS});
    constexpr int calls = 100;
    for (int i = 0; i < 5; ++i) session.call("node-varrow.resolvers", i);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) session.call("node-varrow.resolvers", i);
    std::printf("resolvers: tools/call round trip on this machine's /etc/resolv.conf %.3f ms\n",
                millisecondsSince(start) / calls);
  }
  concurrentCalls();
  runnerAgainstABareSpawn();
  linksAgainstAnEndlessIp();
}
