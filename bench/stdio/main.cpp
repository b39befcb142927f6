// Measures the tool-server library (through the example server) side by side
// with two baselines: the floor, a C program that answers every line with a
// fixed reply, and a server written with the official TypeScript SDK. Every
// figure is taken in rounds that alternate between the servers, and the
// medians are compared within this one run, since the machine is shared.
// The servers are in servers.*, what is measured of one in measurements.*,
// the rounds and the table in figures.*.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "figures.h"
#include "servers.h"

namespace bench {
namespace {

struct Options {
  std::string floor = MESH_BENCH_FLOOR;
  std::string ours = MESH_BENCH_OURS;
  std::string tsServer = MESH_BENCH_TS_SERVER;
  std::string node = "node";
  Sizes sizes;
  bool smoke = false;
  std::set<std::string> only;     // figures to take; empty for all
  std::set<std::string> skipped;  // figures to leave out
  std::string budget;             // check ours' instructions against it, nothing else
};

const char* const figureNames =
    "cold, lockstep, pipelined, call, behind, instructions, memory, long, concurrent, unread, "
    "million";

int Usage() {
  std::fprintf(stderr,
               "usage: stdio-bench [--floor PATH] [--ours PATH] [--ts-server SCRIPT] [--node PATH]"
               " [--quick | --smoke] [--only FIGURE]... [--skip FIGURE]...\n"
               "       stdio-bench [--ours PATH] [--smoke] --check-instructions BUDGET-FILE\n"
               "figures: %s\n",
               figureNames);
  return 2;
}

int Run(const Options& options) {
  if (!options.budget.empty()) {
    Server ours{"ours", {options.ours}};
    Discover(ours);
    return CheckInstructions(ours, options.sizes, options.budget);
  }
  std::vector<Server> servers = {
      {"floor", {options.floor}, false},
      {"ours", {options.ours}},
      {"ts", {options.node, options.tsServer}},
  };
  for (auto& server : servers) Discover(server);
  Figures figures(servers, options.sizes);
  const std::vector<std::pair<std::string, void (Figures::*)()>> table = {
      {"cold", &Figures::Cold},
      {"lockstep", &Figures::LockStep},
      {"pipelined", &Figures::Pipelined},
      {"call", &Figures::ToolCall},
      {"behind", &Figures::PingBehindCall},
      {"instructions", &Figures::Instructions},
      {"memory", &Figures::Memory},
      {"long", &Figures::LongLines},
      {"concurrent", &Figures::Concurrent},
      {"unread", &Figures::Unread},
      {"million", &Figures::Million},
  };
  std::set<std::string> named = options.only;
  named.insert(options.skipped.begin(), options.skipped.end());
  for (const auto& name : named) {
    if (std::none_of(table.begin(), table.end(), [&](auto& f) { return f.first == name; })) {
      return Usage();
    }
  }

  double load[3];
  getloadavg(load, 3);
  std::printf("stdio-bench: %ld cores, load %.2f at start; medians of interleaved rounds\n",
              sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  if (options.smoke) {
    std::printf(
        "a smoke run: every figure once at its smallest, under the full run's labels; "
        "its figures mean nothing\n");
  }
  PrintHeader();
  for (const auto& [name, take] : table) {
    if (options.skipped.contains(name) || (!options.only.empty() && !options.only.contains(name))) {
      continue;
    }
    (figures.*take)();
    std::fflush(stdout);
  }
  getloadavg(load, 3);
  std::printf("stdio-bench: load %.2f at the end\n", load[0]);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // A server that closes its input must not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  bench::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--floor") {
      options.floor = value();
    } else if (arg == "--ours") {
      options.ours = value();
    } else if (arg == "--ts-server") {
      options.tsServer = value();
    } else if (arg == "--node") {
      options.node = value();
    } else if (arg == "--quick") {
      options.sizes = bench::Sizes::Quick();
    } else if (arg == "--smoke") {
      options.sizes = bench::Sizes::Smoke();
      options.smoke = true;
    } else if (arg == "--only") {
      options.only.insert(value());
    } else if (arg == "--skip") {
      options.skipped.insert(value());
    } else if (arg == "--check-instructions") {
      options.budget = value();
    } else {
      return bench::Usage();
    }
  }
  try {
    return bench::Run(options);
  } catch (const meshtest::ServerFailure& failure) {
    std::fprintf(stderr, "stdio-bench: %s\n", failure.what());
    return 1;
  }
}
