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
//   varrow_bench [--smoke]
// --smoke takes every figure once at its smallest: to see that the benchmark
// runs, not to read its figures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/baseline.h"
#include "support/files.h"
#include "support/requests.h"
#include "support/server.h"
#include "support/stats.h"
#include "support/temp_dir.h"
#include "varrow.h"

namespace {

using Clock = std::chrono::steady_clock;
using meshtest::Server;
using meshtest::TempDir;
using meshtest::writeFile;
using meshtest::writeScript;

// Every figure once at its smallest.
bool smoke = false;

// The clock is steady, so setting the system time during a run cannot skew a figure; fractions are
// kept, 1500 us giving 1.5.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times the same four commands three ways in each round: through one long-lived session, through
// bareRun and through execRunner. The sums run over all rounds and are divided only when printed.
void linksAgainstItsCommands() {
  const int rounds = smoke ? 1 : 5;
  const int perRound = smoke ? 1 : 20;
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "-j", "address", "show"},
      {"ip", "-j", "-4", "route", "show", "default"},
      {"ip", "-j", "-6", "route", "show", "default"},
      {"tscli", "-t", "-f", "GENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN",
       "device", "show"}};
  Server session({VARROW_TOOLS});
  // Untimed calls first, so that the program's start and its first answers stay out of the
  // figures.
  for (int i = 0; i < 5; ++i) session.call("node-varrow.links", i);
  double tool = 0;
  double loop = 0;
  double runner = 0;
  // Alternating rounds, so that a change in the machine's load falls on both.
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      // The second member is the error flag: a failed call ends the benchmark, since its time
      // would say nothing about a full answer.
      if (session.call("node-varrow.links", i).second) std::abort();
    }
    tool += millisecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      for (const auto& command : commands) bench::bareRun(command);
    }
    loop += millisecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      // execRunner takes the program apart from its arguments, so command[0] is split from the
      // rest.
      for (const auto& command : commands) {
        (void)varrow::execRunner(varrow::Context{}, command[0],
                                 {command.begin() + 1, command.end()});
      }
    }
    runner += millisecondsSince(start);
  }
  // 5 rounds of 20 make 100 calls, and each printed time covers all four commands. The ratios need
  // no division, as every side ran equally often.
  const int calls = rounds * perRound;
  std::printf(
      "links: tools/call round trip %.3f ms, its four commands in a minimal loop %.3f ms, "
      "ratio %.3f (%d calls each)\n",
      tool / calls, loop / calls, tool / loop, calls);
  std::printf("links: the same four commands through execRunner %.3f ms, ratio %.3f\n",
              runner / calls, runner / loop);
}

// Returns the mean milliseconds of one report, made by calling Machine in this process, so no
// round trip to a server is included.
double resolversWith(int files) {
  TempDir dir;
  const std::string path = dir / "resolv.conf";
  writeFile(path, "nameserver 10.0.0.53\n");
  for (const char* beside : {".bak", ".orig", ".save", ".d-old", ".1"}) {
    writeFile(path + beside, "# Managed by the mesh\nnameserver 10.0.0.1\n");
  }
  // The 6 are resolv.conf and its five neighbours, so the directory holds exactly the number asked
  // for: 200 means 194 unit files.
  for (int i = 0; i < files - 6; ++i) {
    writeFile(dir / ("unit-" + std::to_string(i) + ".conf"), "x\n");
  }
  varrow::Machine machine;
  machine.ResolvPath = path;
  machine.Running = varrow::running;
  const int calls = smoke ? 1 : 200;
  for (int i = 0; i < 10; ++i) (void)machine.ReadResolvers();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (machine.ReadResolvers().err) std::abort();
  }
  return millisecondsSince(start) / calls;
}

// Sends every request in one go before reading anything, then reads one line per request: 400
// lines for 200 calls of each tool.
void concurrentCalls() {
  const int perTool = smoke ? 2 : 200;
  Server session({VARROW_TOOLS});
  const std::string requests = meshtest::linesOf(
      meshtest::toolCallsInTurn({"node-varrow.resolvers", "node-varrow.links"}, perTool));
  const auto start = Clock::now();
  session.send(requests);
  std::set<int> ids;
  int whole = 0;
  for (int i = 0; i < 2 * perTool; ++i) {
    // With exceptions off, a torn or mixed line parses to a discarded value and is skipped, so it
    // lowers the count of whole replies and does not end the run. A reply without a result is
    // skipped too.
    const auto reply = nlohmann::json::parse(session.readLine(), nullptr, false);
    if (reply.is_discarded() || !reply.contains("result")) continue;
    ++whole;
    // A repeated id raises the whole count but not the set's size, so the two printed numbers then
    // differ.
    ids.insert(reply["id"].get<int>());
  }
  std::printf(
      "concurrent: %d calls of each tool at once: %d whole reply lines, %zu distinct ids, "
      "all answered in %.1f ms\n",
      perTool, whole, ids.size(), millisecondsSince(start));
}

void runnerAgainstABareSpawn() {
  const int rounds = smoke ? 1 : 400;
  // The summaries come back in the order of the functions: 0 is execRunner, 1 the bare spawn.
  const auto timings =
      bench::sideBySide(rounds, {[] {
                                   if (varrow::execRunner(varrow::Context{}, "true", {}).err)
                                     std::abort();
                                 },
                                 [] { bench::bareRun({"/bin/true"}); }});
  std::printf(
      "runner: true through execRunner %.0f us (spread %.0f), a bare spawn, its outputs drained, "
      "and wait %.0f us (spread %.0f), ratio %.3f (median of %d each; target 1.1 at most)\n",
      timings[0].median, timings[0].spread, timings[1].median, timings[1].spread,
      timings[0].median / timings[1].median, rounds);
}

void linksAgainstAnEndlessIp() {
  TempDir dir;
  // exec puts yes in the shell's place, so the process started as ip is itself the endless writer.
  // Its output opens arrays and never closes one.
  writeScript(dir / "bin/ip", "exec yes '[{\"ifname\":\"eth0\",\"operstate\":\"UP\"},'\n");
  writeScript(dir / "bin/tscli", "exit 0\n");
  Server session({VARROW_TOOLS}, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
  // Waiting for the ping's reply makes sure the server is up before its first peak is read.
  session.sendLine(meshtest::ping(0));
  session.readLine();
  const long before = session.peakResidentKiB() * 1024;
  const auto start = Clock::now();
  const auto [text, isError] = session.call("node-varrow.links");
  const double took = millisecondsSince(start);
  // The peak never falls, so reading it after the answer still shows memory that the call has
  // already given back. 65536 KiB print as 64.0 MiB.
  const long peak = session.peakResidentKiB() * 1024;
  std::printf(
      "memory: one links call against an ip that writes without end: peak resident %.1f MiB "
      "(%.1f MiB before the call; target 64 MiB at most), answered in %.0f ms: %s%s\n",
      static_cast<double>(peak) / 1048576.0, static_cast<double>(before) / 1048576.0, took,
      isError ? "error: " : "", text.c_str());
}

void measureAll() {
  TempDir dir;
  writeScript(dir / "bin/tscli",
              "cat <<'END'\nGENERAL.DEVICE:eth0\nGENERAL.STATE:100 (connected)\n"
              "IP4.DNS[1]:192.0.2.53\nIP4.DOMAIN[1]:lab.example\nGENERAL.DEVICE:lo\n"
              "GENERAL.STATE:10 (unmanaged)\nEND\n");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin" + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(),
           1);

  linksAgainstItsCommands();
  const int fewFiles = smoke ? 20 : 200;
  const double few = resolversWith(fewFiles);
  // A growth near 1 means that the number of unrelated files hardly matters; near 10, that the
  // cost rises with it.
  const double many = resolversWith(10 * fewFiles);
  std::printf(
      "resolvers: %.3f ms a report with %d files in the directory, %.3f ms with %d, "
      "growth %.2fx for 10x the files\n",
      few, fewFiles, many, 10 * fewFiles, many / few);
  {
    // The inner scope destroys this session before concurrentCalls starts its own.
    Server session({VARROW_TOOLS});
    const int calls = smoke ? 1 : 100;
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

}  // namespace

int main(int argc, char** argv) {
  // Set before measureAll, since the benchmarks read it to choose their rounds and sizes.
  smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  try {
    // Exceptions end in a message and status 1; std::abort in a benchmark does not pass through
    // this handler.
    measureAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varrow_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
