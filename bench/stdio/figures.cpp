/*
 * Turns benchmark sessions into table lines. A public method runs its measurement on the servers,
 * usually through Interleave, which collects samples per server label; Take reduces them to
 * medians and empties the store, and Print writes the line with any verdict and then the pending
 * notes. samples_, cpuSamples_ and notes_ are shared by the figures, so each has to be taken or
 * printed before the next figure begins. PingBehindCall, Instructions and Million look at ours
 * alone and print directly, and CheckInstructions works outside the class on one server and a
 * budget file.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/stats.h"

namespace bench {
namespace {

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One figure per server and the ratios of ours and the TypeScript server to
// the floor.
void Report(const char* figure, const char* unit, const std::map<std::string, double>& values,
            const char* target, std::optional<bool> met) {
  // A server that was not measured has no entry in the map and shows as a dash, so a figure can
  // cover just some of the servers.
  const auto cell = [&](const std::string& label) {
    return values.contains(label) ? Format("%.4g", values.at(label)) : "-";
  };
  const auto ratio = [&](const std::string& label) {
    // A floor of zero also gives a dash, which avoids dividing by it.
    if (!values.contains(label) || !values.contains("floor") || values.at("floor") == 0) {
      return std::string("-");
    }
    return Format("%.2fx", values.at(label) / values.at("floor"));
  };
  std::printf("%-34s %-6s %10s %10s %10s %9s %9s  %s%s\n", figure, unit, cell("floor").c_str(),
              cell("ours").c_str(), cell("ts").c_str(), ratio("ours").c_str(), ratio("ts").c_str(),
              target, met ? (*met ? "  met" : "  NOT MET") : "");
}

// The value below which a share (0 to 1) of values lie; 0 when there are none.
double Percentile(std::vector<double> values, double share) {
  // Without this return, size() - 1 would wrap around for an empty list.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Picks the nearest rank without interpolating: for 1,000 values and a share of 0.99, 0.99 * 999
  // = 989.01 rounds to index 989. A share of 1 gives the maximum.
  const auto at =
      static_cast<std::size_t>(std::lround(share * static_cast<double>(values.size() - 1)));
  return values[at];
}

// Whether ours meets a target set against the floor; no verdict unless both
// were measured.
std::optional<bool> Against(const std::map<std::string, double>& m,
                            bool (*meets)(double ours, double floor)) {
  if (!m.contains("ours") || !m.contains("floor")) return std::nullopt;
  return meets(m.at("ours"), m.at("floor"));
}

// Whether ours is within a bound of its own; no verdict unless it was measured.
std::optional<bool> OursAtMost(const std::map<std::string, double>& m, double bound) {
  if (!m.contains("ours")) return std::nullopt;
  return m.at("ours") <= bound;
}

}  // namespace

// Lowers only the round counts; the requests per session keep their defaults, so a round costs as
// much as in a full run.
Sizes Sizes::Quick() {
  Sizes sizes;
  sizes.rounds = 1;
  sizes.fewRounds = 1;
  sizes.concurrentRounds = 1;
  return sizes;
}

// Builds on Quick, so the round counts are 1 here as well. instructionsMany has to stay above
// instructionsFew, because the count per request comes from the difference between the two
// sessions.
Sizes Sizes::Smoke() {
  Sizes sizes = Quick();
  sizes.warmUp = 10;
  sizes.lockStepTrips = 20;
  sizes.callTrips = 20;
  sizes.behindCalls = 20;
  sizes.instructionsFew = 10;
  sizes.instructionsMany = 30;
  sizes.pipelinedPings = 100;
  sizes.pipelinedCalls = 100;
  sizes.memoryRequests = 100;
  sizes.concurrentCalls = 10;
  sizes.unreadCalls = 30;
  sizes.unreadSamples = 2;
  sizes.sessionCheckpoints = {100, 1000};
  return sizes;
}

void PrintHeader() {
  std::printf("%-34s %-6s %10s %10s %10s %9s %9s  %s\n", "figure", "unit", "floor", "ours",
              "ts-sdk", "ours/fl", "ts/fl", "target (ours/floor)");
}

Figures::Figures(std::vector<Server> servers, Sizes sizes)
    : servers_(std::move(servers)), sizes_(std::move(sizes)) {}

void Figures::Cold() {
  // Takes four times the usual rounds, 20 per server with the default of 5, since one cold start
  // yields a single sample.
  Interleave(servers_, 4 * sizes_.rounds, [&](Server& s) { Add(s.label, ColdStart(s)); });
  const Medians m = Take(samples_);
  Print("cold start to initialize reply", "ms", m, "<= 1.5x",
        Against(m, [](double ours, double floor) { return ours <= 1.5 * floor; }));
  // Add filed a CPU sample beside each wall time, so this second line describes the same sessions.
  // Taking it also empties cpuSamples_ for the next figure.
  Print("  server CPU time, same sessions", "ms", Take(cpuSamples_));
}

void Figures::LockStep() {
  AtEachPlacement("lock-step ping, one shared core", &Figures::LockStepAt);
}

// The last argument passed to take says whether the target is judged. It is false for the free
// placement, whose line therefore carries no verdict.
void Figures::AtEachPlacement(const char* figure,
                              void (Figures::*take)(Placement, const char*, bool)) {
  (this->*take)(Placement::oneCore, figure, true);
  // With fewer than two CPUs allowed, a core each is impossible, so that line is left out.
  if (AllowedCpus() >= 2) (this->*take)(Placement::twoCores, "  one core each", true);
  (this->*take)(Placement::free, "  placement left to the kernel", false);
}

void Figures::LockStepAt(Placement placement, const char* figure, bool judged) {
  Interleave(servers_, sizes_.rounds, [&](Server& s) {
    // The server's own list in samples_ is handed over to be filled, so the trips of all rounds
    // are pooled before Take finds the median.
    RoundTrips(s, Ping, sizes_.warmUp, sizes_.lockStepTrips, samples_[s.label], placement);
  });
  const Medians m = Take(samples_);
  if (judged) {
    Print(figure, "us", m, "<= 1.1x",
          Against(m, [](double ours, double floor) { return ours <= 1.1 * floor; }));
  } else {
    Print(figure, "us", m);
  }
}

void Figures::Pipelined() {
  Interleave(servers_, sizes_.rounds, [&](Server& s) {
    const Throughput t = PipelinedPings(s, sizes_.pipelinedPings);
    samples_[s.label].push_back(t.perSecond);
    cpuSamples_[s.label].push_back(t.cpuMicros);
  });
  const Medians m = Take(samples_);
  // The target is a lower bound here, since a higher throughput is better: with the floor at
  // 100,000 msg/s, ours meets it from 80,000 up.
  Print("pipelined ping throughput", "msg/s", m, ">= 0.8x",
        Against(m, [](double ours, double floor) { return ours >= 0.8 * floor; }));
  Print("  server CPU time per message", "us", Take(cpuSamples_));

  // Calls, each a task handed to an idle thread while the reader reads on.
  std::vector<Server> callable = ThoseAnsweringHello();
  // Reuses samples_ and cpuSamples_, which is possible because both were emptied by Take above.
  // This part has no target.
  Interleave(callable, sizes_.rounds, [&](Server& s) {
    const Throughput t = PipelinedCalls(s, sizes_.pipelinedCalls);
    samples_[s.label].push_back(t.perSecond);
    cpuSamples_[s.label].push_back(t.cpuMicros);
  });
  Print("pipelined tools/call hello", "msg/s", Take(samples_));
  Print("  server CPU time per message", "us", Take(cpuSamples_));
}

void Figures::ToolCall() {
  // Added before the first Print, so the note appears once, below the shared-core line, and not at
  // each placement.
  NoteThoseWithoutHello("no call figures");
  AtEachPlacement("tools/call hello, one shared core", &Figures::ToolCallAt);
}

void Figures::ToolCallAt(Placement placement, const char* figure, bool judged) {
  // Pings are kept apart from samples_, which holds the calls. Both are measured in the same round
  // on the same server, so a change in machine load affects the two sides of the ratio alike.
  Samples pings;
  std::vector<Server> callable = ThoseAnsweringHello();
  Interleave(callable, sizes_.rounds, [&](Server& s) {
    RoundTrips(s, Ping, sizes_.warmUp, sizes_.callTrips, pings[s.label], placement);
    RoundTrips(
        s, [](long id) { return Call(id, "hello"); }, sizes_.warmUp, sizes_.callTrips,
        samples_[s.label], placement);
  });
  const Medians ping = Take(pings);
  const Medians call = Take(samples_);
  std::optional<bool> met;
  if (call.contains("ours") && ping.contains("ours")) {
    // Judged against the server's own ping and not the floor: a call of 24 us over a ping of 20 us
    // is 1.2x and meets the 1.3 limit. The ratio columns of the line still compare calls with the
    // floor.
    const double ratio = call.at("ours") / ping.at("ours");
    notes_.push_back("ours: call " + Format("%.3g", call.at("ours")) + " us against its ping " +
                     Format("%.3g", ping.at("ours")) + " us, " + Format("%.2fx", ratio));
    if (judged) met = ratio <= 1.3;
  }
  Print(figure, "us", call, judged ? "<= 1.3x its own ping" : "", met);
}

void Figures::PingBehindCall() {
  const Server* ours = Ours();
  if (!ours->hasSleep) {
    std::printf("ours offers no tool sleep: no figure of a ping behind a call\n");
    return;
  }
  const std::vector<std::pair<Placement, const char*>> placements = {
      {Placement::oneCore, "one shared core"}, {Placement::twoCores, "one core each"}};
  for (const auto& [placement, where] : placements) {
    if (placement == Placement::twoCores && AllowedCpus() < 2) continue;
    std::vector<double> samples;
    // The warm-up is a twentieth of the usual one: 10 by default, and 0 in a smoke run, where 10 /
    // 20 truncates.
    PingsBehindCalls(*ours, sizes_.warmUp / 20, sizes_.behindCalls, samples, placement);
    const double p99 = Percentile(samples, 0.99);
    std::printf(
        "ping behind a running call, %-15s us: ours p50 %.4g, p99 %.4g, max %.4g over %zu  "
        "p99 <= 1000%s\n",
        where, Percentile(samples, 0.5), p99, Percentile(samples, 1), samples.size(),
        p99 <= 1000 ? "  met" : "  NOT MET");
  }
}

namespace {

struct InstructionCounts {
  double ping = 0;
  double call = 0;
};

InstructionCounts CountInstructions(const Server& server, const Sizes& sizes) {
  return {InstructionsPerRequest(server, Ping, sizes.instructionsFew, sizes.instructionsMany),
          InstructionsPerRequest(
              server, [](long id) { return Call(id, "hello"); }, sizes.instructionsFew,
              sizes.instructionsMany)};
}

}  // namespace

void Figures::Instructions() {
  const Server* ours = Ours();
  if (!ours->hasHello) {
    std::printf("ours offers no tool hello: no instruction counts\n");
    return;
  }
  const InstructionCounts counts = CountInstructions(*ours, sizes_);
  std::printf("user-space instructions (callgrind): ours %.0f per ping, %.0f per call of hello\n",
              counts.ping, counts.call);
}

// Returns 1 for an unusable budget file as well as for an exceeded budget, so a missing file
// cannot pass the check.
int CheckInstructions(const Server& server, const Sizes& sizes, const std::string& budgetFile) {
  std::map<std::string, double> budget;
  std::ifstream file(budgetFile);
  for (std::string line; std::getline(file, line);) {
    // When there is no '#', find gives npos and substr keeps the whole line. Lines without a name
    // and a number are skipped, and a repeated name takes its last value.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name;
    double value = 0;
    if (words >> name >> value) budget[name] = value;
  }
  if (!budget.contains("ping") || !budget.contains("call")) {
    std::fprintf(stderr, "stdio-bench: %s holds no budget for ping and call\n", budgetFile.c_str());
    return 1;
  }
  const InstructionCounts counts = CountInstructions(server, sizes);
  int status = 0;
  for (const auto& [name, count] : {std::pair{"ping", counts.ping}, {"call", counts.call}}) {
    // Allows 10 % above the budget: with 1,000 budgeted, a count of 1,050 passes and 1,101 is
    // over. Both names are known to be present by now, so budget[name] does not insert a zero.
    const bool over = count > 1.1 * budget[name];
    std::printf("instructions per %s: %.0f against a budget of %.0f (at most %.0f)%s\n", name,
                count, budget[name], 1.1 * budget[name], over ? "  OVER" : "");
    if (over) status = 1;
  }
  return status;
}

void Figures::Memory() {
  Interleave(servers_, sizes_.fewRounds, [&](Server& s) {
    // One checkpoint is asked for, at the end of the session, and front() is its reading.
    const auto points = MemoryOverSession(s, {sizes_.memoryRequests});
    samples_[s.label].push_back(static_cast<double>(points.front().peakKiB) / 1024.0);
  });
  NoteThoseWithoutHello("its session lists tools in place of calls");
  const Medians m = Take(samples_);
  // The bound is a fixed allowance on top of the floor, not a ratio: a floor of 3 MiB lets ours
  // reach 7 MiB. The figure's name quotes the default of memoryRequests, so change the two
  // together.
  Print("peak RSS, 10,000-request session", "MiB", m, "<= floor + 4 MiB",
        Against(m, [](double ours, double floor) { return ours <= floor + 4; }));
}

void Figures::LongLines() {
  const std::string eightMiB = PaddedPing(8 << 20);
  Interleave(servers_, sizes_.fewRounds, [&](Server& s) {
    // No timing means that the server closed its output on the line. That is recorded as a note,
    // and the server adds no sample for the round.
    if (auto timing = LongLinePing(s, eightMiB)) {
      Add(s.label, *timing);
    } else {
      notes_.push_back(s.label + " closed its output on an 8 MiB line");
    }
  });
  const Medians m = Take(samples_);
  Print("ping on an 8 MiB line", "ms", m, "<= 3x",
        Against(m, [](double ours, double floor) { return ours <= 3 * floor; }));
  Print("  server CPU time, same sessions", "ms", Take(cpuSamples_));

  // Each server gets one try, in plain order and without Interleave. Just the wall time is stored;
  // a CPU sample would stay in cpuSamples_ and leak into the next figure that prints CPU time.
  const std::string twelveMiB = PaddedPing(12 << 20);
  for (const Server& s : servers_) {
    if (auto timing = LongLinePing(s, twelveMiB)) {
      samples_[s.label].push_back(timing->wallMs);
    } else {
      notes_.push_back(s.label + " closed its output on a 12 MiB line without answering");
    }
  }
  Print("ping on a 12 MiB line (one try)", "ms", Take(samples_));
}

void Figures::Concurrent() {
  std::vector<Server> sleepers;
  for (const Server& s : servers_) {
    if (s.hasSleep) {
      sleepers.push_back(s);
    } else if (s.speaksProtocol) {
      // Only a server that speaks the protocol is noted as lacking the tool; any other is left out
      // silently.
      notes_.push_back(s.label + " offers no tool sleep");
    }
  }
  std::map<std::string, ConcurrentOutcome> outcomes;
  Interleave(sleepers, sizes_.concurrentRounds, [&](Server& s) {
    // Each round overwrites the outcome, so the notes below describe the last round, while
    // samples_ keeps the time of the last reply from all rounds.
    outcomes[s.label] = ConcurrentSleeps(s, sizes_.concurrentCalls);
    samples_[s.label].push_back(outcomes[s.label].lastReplyS);
  });
  for (const auto& [label, o] : outcomes) {
    char note[200];
    // The ping is one reply more than the calls, hence the + 1: with 1,000 calls its position is
    // given out of 1,001.
    std::snprintf(note, sizeof note,
                  "%s (last round): first reply after %.3f s; every call answered once under its "
                  "id: %s; the ping sent after them came back %zu of %d",
                  label.c_str(), o.firstReplyS, o.allAnswered ? "yes" : "NO", o.pingPosition,
                  sizes_.concurrentCalls + 1);
    notes_.push_back(note);
  }
  const Medians m = Take(samples_);
  Print("1,000 concurrent 1 s calls: last", "s", m, "<= 1.1 s", OursAtMost(m, 1.1));
}

void Figures::Unread() {
  std::vector<Server> speakers;
  for (const Server& s : ThoseAnsweringHello()) {
    if (s.speaksProtocol) speakers.push_back(s);
  }
  NoteThoseWithoutHello("not measured");
  // One session yields two figures, so the thread counts need a store of their own beside
  // samples_.
  Samples threads;
  Interleave(speakers, 1, [&](Server& s) {
    const UnreadOutcome o = UnreadCalls(s, sizes_.unreadCalls, sizes_.unreadSamples);
    threads[s.label].push_back(static_cast<double>(o.peakThreads));
    samples_[s.label].push_back(o.peakMiB);
    if (!o.allAnswered) notes_.push_back(s.label + " did not answer every call once");
  });
  const Medians t = Take(threads);
  Print("3,000 unread calls: peak threads", "", t, "<= 1,032", OursAtMost(t, 1032));
  const Medians m = Take(samples_);
  Print("  peak RSS, same sessions", "MiB", m, "<= 64 MiB", OursAtMost(m, 64));
}

void Figures::Million() {
  const Server* ours = Ours();
  // Gives one reading per checkpoint, all from a single session. The list must not be empty,
  // because front() and back() are used below.
  const auto points = MemoryOverSession(*ours, sizes_.sessionCheckpoints);
  if (!AnswersHello(*ours))
    std::printf("ours offers no tool hello: it lists tools in place of calls\n");
  std::printf("ours over one session (requests: peak RSS / current RSS):");
  for (const auto& p : points) {
    std::printf("  %ld: %.2f / %.2f MiB", p.requests, static_cast<double>(p.peakKiB) / 1024.0,
                static_cast<double>(p.residentKiB) / 1024.0);
  }
  // Compares the first checkpoint with the last, from 10,000 to 1,000,000 requests by default,
  // which leaves out the memory taken before the first one. The signed format shows shrinkage as a
  // negative number.
  std::printf("\n  growth from %ld to %ld requests: current RSS %+ld KiB, peak %+ld KiB\n",
              points.front().requests, points.back().requests,
              points.back().residentKiB - points.front().residentKiB,
              points.back().peakKiB - points.front().peakKiB);
}

// Requires a server labelled "ours" in servers_; its callers use the result without testing it.
// The pointer refers into servers_ and is valid as long as that vector is unchanged.
const Server* Figures::Ours() const {
  return &*std::find_if(servers_.begin(), servers_.end(),
                        [](const Server& s) { return s.label == "ours"; });
}

// Returns copies, so what a measurement changes in a Server from this list does not reach
// servers_.
std::vector<Server> Figures::ThoseAnsweringHello() const {
  std::vector<Server> those;
  std::copy_if(servers_.begin(), servers_.end(), std::back_inserter(those), AnswersHello);
  return those;
}

void Figures::NoteThoseWithoutHello(const std::string& consequence) {
  for (const Server& s : servers_) {
    if (!AnswersHello(s)) notes_.push_back(s.label + " offers no tool hello: " + consequence);
  }
}

void Figures::Interleave(std::vector<Server>& servers, int rounds,
                         const std::function<void(Server&)>& measure) {
  std::vector<std::function<void()>> sides;
  sides.reserve(servers.size());
  // Each closure refers to measure and to an element of servers, so neither may move or go away
  // until the interleaved run below has finished.
  for (Server& s : servers) sides.emplace_back([&measure, &s] { measure(s); });
  bench::interleave(rounds, sides);
}

void Figures::Add(const std::string& label, const Timing& timing) {
  samples_[label].push_back(timing.wallMs);
  cpuSamples_[label].push_back(timing.cpuMs);
}

// Clearing is what separates one figure from the next: samples left behind would be mixed into the
// following median. A label without an entry is missing from the result, and Report then shows a
// dash.
Figures::Medians Figures::Take(Samples& samples) {
  Medians m;
  for (auto& [label, v] : samples) m[label] = median(v);
  samples.clear();
  return m;
}

void Figures::Print(const char* figure, const char* unit, const Medians& m, const char* target,
                    std::optional<bool> met) {
  Report(figure, unit, m, target, met);
  // Notes go below whichever line is printed next, so a figure must add its notes before it calls
  // Print.
  for (const auto& note : notes_) std::printf("  %s\n", note.c_str());
  notes_.clear();
}

}  // namespace bench
