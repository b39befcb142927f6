// The figures of the benchmark: each taken in rounds interleaved between the
// servers, and printed as one line of the table (medians, and the ratios of
// ours and the TypeScript server to the floor), with the notes that a ratio
// cannot carry printed below their line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measurements.h"
#include "servers.h"

namespace bench {

// How much each figure takes.
struct Sizes {
  int rounds = 5;
  int fewRounds = 3;
  int concurrentRounds = 2;
  long warmUp = 200;
  long lockStepTrips = 2000;
  long callTrips = 1000;
  long behindCalls = 1000;
  long pipelinedPings = 100000;
  long pipelinedCalls = 20000;
  // The sessions whose difference gives the instructions per request.
  long instructionsFew = 500;
  long instructionsMany = 2500;
  long memoryRequests = 10000;
  int concurrentCalls = 1000;
  int unreadCalls = 3000;
  int unreadSamples = 40;
  std::vector<long> sessionCheckpoints = {10000, 100000, 1000000};

  // One round of each figure.
  static Sizes Quick();
  // Every figure once, at its smallest: to see that the benchmark runs.
  static Sizes Smoke();
};

// The header line of the table.
void PrintHeader();

// The instructions per ping and per call of hello of server, against the
// budgets in budgetFile (lines "ping N" and "call N"; # starts a comment):
// 0 when neither is more than 10 % over its budget, else 1.
int CheckInstructions(const Server& server, const Sizes& sizes, const std::string& budgetFile);

class Figures {
 public:
  Figures(std::vector<Server> servers, Sizes sizes);

  void Cold();
  // The target is judged with the placement fixed: left free, the same
  // server measured against itself reads anywhere from 1.0x to 1.4x.
  void LockStep();
  void Pipelined();
  // A call of a trivial tool against a ping of the same server, both in
  // lock-step and with the same placement; the target is judged pinned.
  void ToolCall();
  // A ping sent while a call runs on the thread that read it, for ours
  // alone: its percentiles at both judged placements.
  void PingBehindCall();
  // User-space instructions per lock-step ping and per call of hello, for
  // ours alone (callgrind).
  void Instructions();
  void Memory();
  void LongLines();
  void Concurrent();
  // Our target is at most 1,024 tasks plus 8 threads, and 64 MiB.
  void Unread();
  void Million();

 private:
  using Samples = std::map<std::string, std::vector<double>>;  // per server label
  using Medians = std::map<std::string, double>;

  // Takes the figure pinned to one shared core, to a core each when there
  // are two (those judged), and left to the kernel.
  void AtEachPlacement(const char* figure, void (Figures::*take)(Placement, const char*, bool));
  void LockStepAt(Placement placement, const char* figure, bool judged);
  void ToolCallAt(Placement placement, const char* figure, bool judged);
  // The server measured as ours.
  const Server* Ours() const;
  // The servers that a call of hello measures, and a note for the others.
  std::vector<Server> ThoseAnsweringHello() const;
  void NoteThoseWithoutHello(const std::string& consequence);
  // Runs measure once per server per round, interleaved.
  void Interleave(std::vector<Server>& servers, int rounds,
                  const std::function<void(Server&)>& measure);
  void Add(const std::string& label, const Timing& timing);
  // The medians of samples, which are then cleared for the next figure.
  static Medians Take(Samples& samples);
  void Print(const char* figure, const char* unit, const Medians& m, const char* target = "",
             std::optional<bool> met = std::nullopt);

  std::vector<Server> servers_;
  Sizes sizes_;
  Samples samples_;
  Samples cpuSamples_;
  std::vector<std::string> notes_;
};

}  // namespace bench
