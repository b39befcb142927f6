// Measures the tool-server library (through the example server) side by side
// with two baselines: the floor, a C program that answers every line with a
// fixed reply, and a server written with the official TypeScript SDK. Every
// figure is taken in rounds that alternate between the servers, and the
// medians are compared within this one run, since the machine is shared.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Server {
  std::string label;
  std::vector<std::string> argv;
  // The floor answers every line, notifications too, and knows no tools.
  bool speaksProtocol = true;
  bool hasSleep = false;  // offers a tool "sleep" that takes 1 s
};

std::string Request(long id, std::string_view method, std::string_view params = {}) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"";
  line += method;
  line += '"';
  if (!params.empty()) {
    line += ",\"params\":";
    line += params;
  }
  line += "}\n";
  return line;
}

std::string Initialize() {
  return Request(0, "initialize",
                 R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                 R"("clientInfo":{"name":"stdio-bench","version":"1"}})");
}
std::string Ping(long id) { return Request(id, "ping"); }
std::string Call(long id, std::string_view tool) {
  return Request(id, "tools/call", "{\"name\":\"" + std::string(tool) + "\",\"arguments\":{}}");
}
std::string List(long id) { return Request(id, "tools/list"); }

// Starts a session as a host does: initialize, its reply, then the
// initialized notification (which the floor would answer, so it gets none).
void Handshake(Child& child, const Server& server) {
  child.Write(Initialize());
  child.ReadLine();
  if (server.speaksProtocol) {
    child.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  }
}

// Writes text from a thread of its own while the caller reads the replies, so
// that neither side's pipe can stall the other. When the reading fails the
// server is killed first, so that the writer cannot stay blocked on it.
class BackgroundWrite {
 public:
  BackgroundWrite(Child& child, const std::string& text)
      : child_(child), thread_([&child, &text] { child.Write(text); }) {}
  ~BackgroundWrite() {
    if (std::uncaught_exceptions() > exceptions_) child_.Kill();
    thread_.join();
  }
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;

 private:
  Child& child_;
  int exceptions_ = std::uncaught_exceptions();
  std::thread thread_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// ---- the measurements; each starts and ends a session of its own ----

// The wall time of a measured exchange, and the CPU time that the server
// used over its whole session (start and end included), which the machine's
// load disturbs far less.
struct Timing {
  double wallMs = 0;
  double cpuMs = 0;
};

Timing ColdStart(const Server& server) {
  auto start = Clock::now();
  Child child(server.argv);
  child.Write(Initialize());
  child.ReadLine();
  Timing timing{Micros(Clock::now() - start) / 1000};
  child.CloseAndWait();
  timing.cpuMs = child.CpuMs();
  return timing;
}

// Where the benchmark and the server run during lock-step round trips. Left
// free, the kernel keeps the two on one core for some sessions and splits
// them over two for others, depending on what the benchmark ran just before;
// a split session's round trips take about half as long again. Pinned, each
// placement is measured on its own.
enum class Placement { free, oneCore, twoCores };

// The number of CPUs the calling thread may run on.
int AllowedCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed);
}

// Pins the calling thread to one CPU at a time and gives it back the CPUs it
// had when it goes. A child started meanwhile inherits the pinning.
class PinnedThread {
 public:
  PinnedThread() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~PinnedThread() { sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  // Onto the index-th CPU this thread was allowed; stays put if there is none.
  void MoveTo(int index) {
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_) || seen++ != index) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }

 private:
  cpu_set_t saved_;
};

// Lock-step round trips of one request kind; one sample per round trip.
void RoundTrips(const Server& server, const std::function<std::string(long)>& request, int count,
                std::vector<double>& samples, Placement placement = Placement::free) {
  PinnedThread pinned;
  if (placement != Placement::free) pinned.MoveTo(placement == Placement::twoCores ? 1 : 0);
  Child child(server.argv);
  if (placement == Placement::twoCores) pinned.MoveTo(0);
  Handshake(child, server);
  for (long id = 1; id <= 200; ++id) {  // warm-up: caches, lazy code paths, JIT
    child.Write(request(id));
    child.ReadLine();
  }
  for (long id = 201; id < 201 + count; ++id) {
    std::string line = request(id);
    auto start = Clock::now();
    child.Write(line);
    child.ReadLine();
    samples.push_back(Micros(Clock::now() - start));
  }
  child.CloseAndWait();
}

// Messages per second, and the server's CPU time per message over its
// session. Both move with how the writer, the server and the reader share
// the cores: a server that falls behind its reader wakes it with every
// write, and those wakeups make each message dearer.
struct Throughput {
  double perSecond = 0;
  double cpuMicros = 0;
};

Throughput PipelinedPings(const Server& server, int count) {
  std::string lines;
  for (long id = 1; id <= count; ++id) lines += Ping(id);
  Child child(server.argv);
  Handshake(child, server);
  auto start = Clock::now();
  {
    BackgroundWrite writer(child, lines);
    child.SkipLines(static_cast<std::size_t>(count));
  }
  double seconds = Micros(Clock::now() - start) / 1e6;
  child.CloseAndWait();
  return {count / seconds, child.CpuMs() * 1000 / count};
}

// A session of pings, listings and calls of hello, window requests in flight
// at a time; the peak and current resident memory after each checkpoint.
struct MemoryPoint {
  long requests = 0;
  long peakKiB = 0;
  long residentKiB = 0;
};

std::vector<MemoryPoint> MemoryOverSession(const Server& server,
                                           const std::vector<long>& checkpoints) {
  constexpr int window = 16;
  Child child(server.argv);
  Handshake(child, server);
  std::vector<MemoryPoint> points;
  long sent = 0;
  for (long checkpoint : checkpoints) {
    while (sent < checkpoint) {
      std::string batch;
      for (int i = 0; i < window && sent < checkpoint; ++i, ++sent) {
        long id = sent + 1;
        batch += id % 3 == 0 ? Ping(id) : id % 3 == 1 ? Call(id, "hello") : List(id);
      }
      BackgroundWrite writer(child, batch);
      child.SkipLines(static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\n')));
    }
    points.push_back({checkpoint, child.PeakKiB(), child.ResidentKiB()});
  }
  child.CloseAndWait();
  return points;
}

// A ping whose params pad its line to exactly bytes before the LF.
std::string PaddedPing(std::size_t bytes) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  std::string line = head;
  line.append(bytes - head.size() - tail.size(), 'x');
  line += tail;
  line += '\n';
  return line;
}

// Time from the first byte of the long line to its reply; none when the
// server closed its output instead of answering.
std::optional<Timing> LongLinePing(const Server& server, const std::string& line) {
  Child child(server.argv);
  Handshake(child, server);
  auto start = Clock::now();
  try {
    BackgroundWrite writer(child, line);
    child.ReadLine();
  } catch (const ServerFailure&) {
    return std::nullopt;
  }
  Timing timing{Micros(Clock::now() - start) / 1000};
  child.CloseAndWait();
  timing.cpuMs = child.CpuMs();
  return timing;
}

struct ConcurrentOutcome {
  double lastReplyS = 0;         // first request written to last reply read
  double firstReplyS = 0;        // ... to the first reply read
  std::size_t pingPosition = 0;  // where the ping sent after the calls came back
  bool allAnswered = false;      // every id once, each call without isError
};

ConcurrentOutcome ConcurrentSleeps(const Server& server, int calls) {
  std::string lines;
  for (long id = 1; id <= calls; ++id) lines += Call(id, "sleep");
  long pingID = calls + 1;
  lines += Ping(pingID);

  Child child(server.argv);
  Handshake(child, server);
  ConcurrentOutcome outcome;
  std::set<long> seen;
  bool callsOk = true;
  auto start = Clock::now();
  {
    BackgroundWrite writer(child, lines);
    for (long n = 0; n <= calls; ++n) {
      auto reply = nlohmann::json::parse(child.ReadLine(), nullptr, false);
      double at = Micros(Clock::now() - start) / 1e6;
      if (n == 0) outcome.firstReplyS = at;
      outcome.lastReplyS = at;
      long id = reply.is_object() && reply.contains("id") && reply["id"].is_number_integer()
                    ? reply["id"].get<long>()
                    : -1;
      seen.insert(id);
      if (id == pingID)
        outcome.pingPosition = static_cast<std::size_t>(n) + 1;
      else if (!reply.contains("result") || reply["result"].contains("isError"))
        callsOk = false;
    }
  }
  child.CloseAndWait();
  outcome.allAnswered = callsOk && seen.size() == static_cast<std::size_t>(pingID) &&
                        *seen.begin() == 1 && *seen.rbegin() == pingID;
  return outcome;
}

// A host that stops reading: calls are written while none of their replies
// is read for a while, then every reply is read.
struct UnreadOutcome {
  long peakThreads = 0;  // sampled while nothing is read
  double peakMiB = 0;    // VmHWM once every reply is read
  bool allAnswered = false;
};

UnreadOutcome UnreadCalls(const Server& server, int calls) {
  std::string lines;
  for (long id = 1; id <= calls; ++id) lines += Call(id, "hello");
  Child child(server.argv);
  Handshake(child, server);
  UnreadOutcome outcome;
  std::set<long> seen;
  {
    BackgroundWrite writer(child, lines);
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outcome.peakThreads = std::max(outcome.peakThreads, child.Threads());
    }
    for (int n = 0; n < calls; ++n) {
      auto reply = nlohmann::json::parse(child.ReadLine(), nullptr, false);
      if (reply.is_object() && reply["id"].is_number_integer())
        seen.insert(reply["id"].get<long>());
    }
  }
  outcome.peakMiB = child.PeakKiB() / 1024.0;
  child.CloseAndWait();
  outcome.allAnswered = seen.size() == static_cast<std::size_t>(calls);
  return outcome;
}

// Which of hello and sleep the server lists.
void Discover(Server& server) {
  if (!server.speaksProtocol) return;
  Child child(server.argv);
  Handshake(child, server);
  child.Write(List(1));
  auto reply = nlohmann::json::parse(child.ReadLine(), nullptr, false);
  child.CloseAndWait();
  bool hasHello = false;
  if (reply.is_object() && reply.contains("result")) {
    for (const auto& tool : reply["result"].value("tools", nlohmann::json::array())) {
      hasHello = hasHello || tool.value("name", "") == "hello";
      server.hasSleep = server.hasSleep || tool.value("name", "") == "sleep";
    }
  }
  if (!hasHello) throw ServerFailure(server.label + " lists no tool hello");
}

// ---- rounds and the report ----

// Runs measure once per server per round, in an order that rotates each
// round, so that every server meets the same share of the machine's noise.
void Interleave(std::vector<Server>& servers, int rounds,
                const std::function<void(Server&)>& measure) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      measure(servers[(i + static_cast<std::size_t>(round)) % servers.size()]);
    }
  }
}

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One figure per server and the ratios of ours and the TypeScript server to
// the floor.
void Report(const char* figure, const char* unit, std::map<std::string, double> values,
            const char* target = "", std::optional<bool> met = std::nullopt) {
  auto cell = [&](const std::string& label) {
    return values.count(label) ? Format("%.4g", values[label]) : "-";
  };
  auto ratio = [&](const std::string& label) {
    if (!values.count(label) || !values.count("floor") || values["floor"] == 0)
      return std::string("-");
    return Format("%.2fx", values[label] / values["floor"]);
  };
  std::printf("%-34s %-6s %10s %10s %10s %9s %9s  %s%s\n", figure, unit, cell("floor").c_str(),
              cell("ours").c_str(), cell("ts").c_str(), ratio("ours").c_str(), ratio("ts").c_str(),
              target, met ? (*met ? "  met" : "  NOT MET") : "");
}

struct Options {
  std::string floor = MESH_BENCH_FLOOR;
  std::string ours = MESH_BENCH_OURS;
  std::string tsServer = MESH_BENCH_TS_SERVER;
  std::string node = "node";
  bool quick = false;             // one round of each figure
  std::set<std::string> only;     // figures to take; empty for all
  std::set<std::string> skipped;  // figures to leave out
};

const char* const figureNames =
    "cold, lockstep, pipelined, call, memory, long, concurrent, unread, million";

int Usage() {
  std::fprintf(stderr,
               "usage: stdio-bench [--floor PATH] [--ours PATH] [--ts-server SCRIPT] [--node PATH]"
               " [--quick] [--only FIGURE]... [--skip FIGURE]...\n"
               "figures: %s\n",
               figureNames);
  return 2;
}

// Takes the figures, one table line each, with the notes that a ratio cannot
// carry printed below their line.
class Figures {
 public:
  Figures(std::vector<Server> servers, bool quick)
      : servers_(std::move(servers)),
        quick_(quick),
        rounds_(quick ? 1 : 5),
        fewRounds_(quick ? 1 : 3) {}

  void Cold() {
    Interleave(servers_, 4 * rounds_, [&](Server& s) { Add(s.label, ColdStart(s)); });
    auto m = Medians();
    Print("cold start to initialize reply", "ms", m, "<= 1.5x",
          Against(m, [](double ours, double floor) { return ours <= 1.5 * floor; }));
    Print("  server CPU time, same sessions", "ms", Medians(cpuSamples_));
  }

  // The target is judged with the placement fixed: left free, the same
  // server measured against itself reads anywhere from 1.0x to 1.4x.
  void LockStep() {
    LockStepAt(Placement::oneCore, "lock-step ping, one shared core", true);
    if (AllowedCpus() >= 2) LockStepAt(Placement::twoCores, "  one core each", true);
    LockStepAt(Placement::free, "  placement left to the kernel", false);
  }

  void LockStepAt(Placement placement, const char* figure, bool judged) {
    Interleave(servers_, rounds_,
               [&](Server& s) { RoundTrips(s, Ping, 2000, samples_[s.label], placement); });
    auto m = Medians();
    if (judged)
      Print(figure, "us", m, "<= 1.2x",
            Against(m, [](double ours, double floor) { return ours <= 1.2 * floor; }));
    else
      Print(figure, "us", m);
  }

  void Pipelined() {
    Interleave(servers_, rounds_, [&](Server& s) {
      const Throughput t = PipelinedPings(s, 100000);
      samples_[s.label].push_back(t.perSecond);
      cpuSamples_[s.label].push_back(t.cpuMicros);
    });
    auto m = Medians();
    Print("pipelined ping throughput", "msg/s", m, ">= 0.5x",
          Against(m, [](double ours, double floor) { return ours >= 0.5 * floor; }));
    Print("  server CPU time per message", "us", Medians(cpuSamples_));
  }

  // A call of a trivial tool against a ping of the same server, both in
  // lock-step and with the same placement; the target is judged pinned.
  void ToolCall() {
    ToolCallAt(Placement::oneCore, "tools/call hello, one shared core", true);
    if (AllowedCpus() >= 2) ToolCallAt(Placement::twoCores, "  one core each", true);
    ToolCallAt(Placement::free, "  placement left to the kernel", false);
  }

  void ToolCallAt(Placement placement, const char* figure, bool judged) {
    Samples pings;
    Interleave(servers_, rounds_, [&](Server& s) {
      RoundTrips(s, Ping, 1000, pings[s.label], placement);
      RoundTrips(
          s, [](long id) { return bench::Call(id, "hello"); }, 1000, samples_[s.label], placement);
    });
    const auto ping = Medians(pings);
    const auto call = Medians();
    std::optional<bool> met;
    if (call.count("ours") && ping.count("ours")) {
      const double ratio = call.at("ours") / ping.at("ours");
      notes_.push_back("ours: call " + Format("%.3g", call.at("ours")) + " us against its ping " +
                       Format("%.3g", ping.at("ours")) + " us, " + Format("%.2fx", ratio));
      if (judged) met = ratio <= 1.3;
    }
    Print(figure, "us", call, judged ? "<= 1.3x its own ping" : "", met);
  }

  void Memory() {
    Interleave(servers_, fewRounds_, [&](Server& s) {
      samples_[s.label].push_back(MemoryOverSession(s, {10000}).front().peakKiB / 1024.0);
    });
    auto m = Medians();
    Print("peak RSS, 10,000-request session", "MiB", m, "<= floor + 4 MiB",
          Against(m, [](double ours, double floor) { return ours <= floor + 4; }));
  }

  void LongLines() {
    const std::string eightMiB = PaddedPing(8 << 20);
    Interleave(servers_, fewRounds_, [&](Server& s) {
      if (auto timing = LongLinePing(s, eightMiB))
        Add(s.label, *timing);
      else
        notes_.push_back(s.label + " closed its output on an 8 MiB line");
    });
    auto m = Medians();
    Print("ping on an 8 MiB line", "ms", m, "<= 3x",
          Against(m, [](double ours, double floor) { return ours <= 3 * floor; }));
    Print("  server CPU time, same sessions", "ms", Medians(cpuSamples_));

    const std::string twelveMiB = PaddedPing(12 << 20);
    for (auto& s : servers_) {
      if (auto timing = LongLinePing(s, twelveMiB))
        samples_[s.label].push_back(timing->wallMs);
      else
        notes_.push_back(s.label + " closed its output on a 12 MiB line without answering");
    }
    Print("ping on a 12 MiB line (one try)", "ms", Medians());
  }

  void Concurrent() {
    std::vector<Server> sleepers;
    for (auto& s : servers_) {
      if (s.hasSleep)
        sleepers.push_back(s);
      else if (s.speaksProtocol)
        notes_.push_back(s.label + " offers no tool sleep");
    }
    std::map<std::string, ConcurrentOutcome> outcomes;
    Interleave(sleepers, quick_ ? 1 : 2, [&](Server& s) {
      outcomes[s.label] = ConcurrentSleeps(s, 1000);
      samples_[s.label].push_back(outcomes[s.label].lastReplyS);
    });
    for (const auto& [label, o] : outcomes) {
      char note[200];
      std::snprintf(note, sizeof note,
                    "%s (last round): first reply after %.3f s; every call answered once under its "
                    "id: %s; the ping sent after them came back %zu of 1,001",
                    label.c_str(), o.firstReplyS, o.allAnswered ? "yes" : "NO", o.pingPosition);
      notes_.push_back(note);
    }
    auto m = Medians();
    Print("1,000 concurrent 1 s calls: last", "s", m, "<= 1.1 s",
          m.count("ours") ? std::optional<bool>(m.at("ours") <= 1.1) : std::nullopt);
  }

  // Our target is at most 1,024 tasks plus 8 threads, and 64 MiB.
  void Unread() {
    std::vector<Server> speakers;
    for (auto& s : servers_) {
      if (s.speaksProtocol) speakers.push_back(s);
    }
    Samples threads;
    Interleave(speakers, 1, [&](Server& s) {
      const UnreadOutcome o = UnreadCalls(s, 3000);
      threads[s.label].push_back(static_cast<double>(o.peakThreads));
      samples_[s.label].push_back(o.peakMiB);
      if (!o.allAnswered) notes_.push_back(s.label + " did not answer every call once");
    });
    auto t = Medians(threads);
    Print("3,000 unread calls: peak threads", "", t, "<= 1,032",
          t.count("ours") ? std::optional<bool>(t.at("ours") <= 1032) : std::nullopt);
    auto m = Medians();
    Print("  peak RSS, same sessions", "MiB", m, "<= 64 MiB",
          m.count("ours") ? std::optional<bool>(m.at("ours") <= 64) : std::nullopt);
  }

  void Million() {
    auto ours = std::find_if(servers_.begin(), servers_.end(),
                             [](const Server& s) { return s.label == "ours"; });
    auto points = MemoryOverSession(*ours, {10000, 100000, 1000000});
    std::printf("ours over one session (requests: peak RSS / current RSS):");
    for (const auto& p : points) {
      std::printf("  %ld: %.2f / %.2f MiB", p.requests, p.peakKiB / 1024.0, p.residentKiB / 1024.0);
    }
    std::printf(
        "\n  growth from 10,000 to 1,000,000 requests: current RSS %+ld KiB, peak %+ld KiB\n",
        points.back().residentKiB - points.front().residentKiB,
        points.back().peakKiB - points.front().peakKiB);
  }

 private:
  void Add(const std::string& label, const Timing& timing) {
    samples_[label].push_back(timing.wallMs);
    cpuSamples_[label].push_back(timing.cpuMs);
  }

  using Samples = std::map<std::string, std::vector<double>>;  // per server label

  // The medians of samples, which are then cleared for the next figure.
  static std::map<std::string, double> Medians(Samples& samples) {
    std::map<std::string, double> m;
    for (auto& [label, v] : samples) m[label] = Median(v);
    samples.clear();
    return m;
  }
  std::map<std::string, double> Medians() { return Medians(samples_); }

  // Whether ours meets a target set against the floor; no verdict unless
  // both were measured.
  static std::optional<bool> Against(const std::map<std::string, double>& m,
                                     bool (*meets)(double ours, double floor)) {
    if (!m.count("ours") || !m.count("floor")) return std::nullopt;
    return meets(m.at("ours"), m.at("floor"));
  }

  void Print(const char* figure, const char* unit, const std::map<std::string, double>& m,
             const char* target = "", std::optional<bool> met = std::nullopt) {
    bench::Report(figure, unit, m, target, met);
    Notes();
  }

  void Notes() {
    for (const auto& note : notes_) std::printf("  %s\n", note.c_str());
    notes_.clear();
  }

  std::vector<Server> servers_;
  bool quick_;
  int rounds_;
  int fewRounds_;
  Samples samples_;
  Samples cpuSamples_;
  std::vector<std::string> notes_;
};

int Run(const Options& options) {
  std::vector<Server> servers = {
      {"floor", {options.floor}, false},
      {"ours", {options.ours}},
      {"ts", {options.node, options.tsServer}},
  };
  for (auto& server : servers) Discover(server);
  Figures figures(servers, options.quick);
  const std::vector<std::pair<std::string, void (Figures::*)()>> table = {
      {"cold", &Figures::Cold},
      {"lockstep", &Figures::LockStep},
      {"pipelined", &Figures::Pipelined},
      {"call", &Figures::ToolCall},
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
  std::printf("%-34s %-6s %10s %10s %10s %9s %9s  %s\n", "figure", "unit", "floor", "ours",
              "ts-sdk", "ours/fl", "ts/fl", "target (ours/floor)");
  for (const auto& [name, take] : table) {
    if (options.skipped.count(name) || (!options.only.empty() && !options.only.count(name))) {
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
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--floor")
      options.floor = value();
    else if (arg == "--ours")
      options.ours = value();
    else if (arg == "--ts-server")
      options.tsServer = value();
    else if (arg == "--node")
      options.node = value();
    else if (arg == "--quick")
      options.quick = true;
    else if (arg == "--only")
      options.only.insert(value());
    else if (arg == "--skip")
      options.skipped.insert(value());
    else
      return bench::Usage();
  }
  try {
    return bench::Run(options);
  } catch (const bench::ServerFailure& failure) {
    std::fprintf(stderr, "stdio-bench: %s\n", failure.what());
    return 1;
  }
}
