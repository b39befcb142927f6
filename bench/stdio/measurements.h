// The measurements of one server; each starts and ends a session of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "placement.h"
#include "servers.h"

namespace bench {

// The wall time of a measured exchange, and the CPU time that the server
// used over its whole session (start and end included), which the machine's
// load disturbs far less.
struct Timing {
  double wallMs = 0;
  double cpuMs = 0;
};

// From spawning the server to reading its initialize reply.
Timing ColdStart(const Server& server);

// Lock-step round trips of one request kind, after warmUp of them: one
// sample (microseconds) per round trip.
void RoundTrips(const Server& server, const std::function<std::string(long)>& request, long warmUp,
                long count, std::vector<double>& samples, Placement placement = Placement::free);

// Pings sent while a call of sleep (a few milliseconds) runs: the call is
// sent alone, so that the thread that read it runs it, and the ping follows
// a millisecond later. One sample (microseconds, from the ping's send to its
// reply) per call, after warmUp of them.
void PingsBehindCalls(const Server& server, long warmUp, long count, std::vector<double>& samples,
                      Placement placement);

// The user-space instructions (callgrind) the server spends per lock-step
// request of one kind: the difference between a session of few and one of
// many, so that start-up and the handshake fall out. Under callgrind the
// count is the same from run to run, whatever the machine's load.
double InstructionsPerRequest(const Server& server, const std::function<std::string(long)>& request,
                              long few, long many);

// Messages per second, and the server's CPU time per message over its
// session. Both move with how the writer, the server and the reader share
// the cores: a server that falls behind its reader wakes it with every
// write, and those wakeups make each message dearer.
struct Throughput {
  double perSecond = 0;
  double cpuMicros = 0;
};

// count pings written at once while the replies are read.
Throughput PipelinedPings(const Server& server, long count);
// count calls of hello written at once while the replies are read.
Throughput PipelinedCalls(const Server& server, long count);

// A session of pings, listings and calls of hello (listings in their place
// for a server without hello), a window of requests in flight at a time; the
// peak and current resident memory after each checkpoint.
struct MemoryPoint {
  long requests = 0;
  long peakKiB = 0;
  long residentKiB = 0;
};

std::vector<MemoryPoint> MemoryOverSession(const Server& server,
                                           const std::vector<long>& checkpoints);

// A ping whose params pad its line to exactly bytes before the LF.
std::string PaddedPing(std::size_t bytes);

// Time from the first byte of the long line to its reply; none when the
// server closed its output instead of answering.
std::optional<Timing> LongLinePing(const Server& server, const std::string& line);

// calls calls of sleep written at once, then a ping.
struct ConcurrentOutcome {
  double lastReplyS = 0;         // first request written to last reply read
  double firstReplyS = 0;        // ... to the first reply read
  std::size_t pingPosition = 0;  // where the ping sent after the calls came back
  bool allAnswered = false;      // every id once, each call without isError
};

ConcurrentOutcome ConcurrentSleeps(const Server& server, int calls);

// A host that stops reading: calls are written while none of their replies
// is read for samples times 50 ms, then every reply is read.
struct UnreadOutcome {
  long peakThreads = 0;  // sampled while nothing is read
  double peakMiB = 0;    // VmHWM once every reply is read
  bool allAnswered = false;
};

UnreadOutcome UnreadCalls(const Server& server, int calls, int samples);

}  // namespace bench
