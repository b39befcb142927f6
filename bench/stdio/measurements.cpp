/*
 * Each measurement spawns a fresh server process, exchanges request lines over its pipes, and
 * times the exchange with a steady clock or counts its instructions. All but ColdStart, which
 * times the initialize reply itself, complete the handshake before measuring. Where many lines go
 * out at once, a BackgroundSend writes them while the calling thread reads replies, so that full
 * pipes do not stall both sides. CPU time is taken after wait(), since it has to cover the whole
 * session.
 */
#include "measurements.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/requests.h"
#include "support/temp_dir.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using meshtest::BackgroundSend;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double CpuMs(const Session& session) {
  return std::chrono::duration<double, std::milli>(session.cpuTime()).count();
}

// The id of a reply line; -1 when it has none.
long IdOf(const nlohmann::json& reply) {
  // Reply lines are parsed with exceptions off, so a malformed one arrives as a discarded value,
  // which is no object and yields -1.
  return reply.is_object() && reply.contains("id") && reply["id"].is_number_integer()
             ? reply["id"].get<long>()
             : -1;
}

}  // namespace

Timing ColdStart(const Server& server) {
  const auto start = Clock::now();
  Session session = Start(server);
  session.send(Initialize());
  session.readLine();
  // The wall time is fixed before wait(), so shutting down counts towards cpuMs but not wallMs.
  Timing timing{Micros(Clock::now() - start) / 1000};
  session.wait();
  timing.cpuMs = CpuMs(session);
  return timing;
}

void RoundTrips(const Server& server, const std::function<std::string(long)>& request, long warmUp,
                long count, std::vector<double>& samples, Placement placement) {
  PinnedThread pinned;
  // A child inherits the pinning in force when it is spawned. For twoCores the server therefore
  // starts on the second allowed CPU and this thread then moves to the first; for oneCore both
  // stay on the first.
  if (placement != Placement::free) pinned.MoveTo(placement == Placement::twoCores ? 1 : 0);
  Session session = Start(server);
  if (placement == Placement::twoCores) pinned.MoveTo(0);
  Handshake(session, server);
  for (long id = 1; id <= warmUp; ++id) {  // caches, lazy code paths, JIT
    session.send(request(id));
    session.readLine();
  }
  for (long id = warmUp + 1; id <= warmUp + count; ++id) {
    // Building the line before the clock starts keeps the cost of request() out of the sample.
    const std::string line = request(id);
    const auto start = Clock::now();
    session.send(line);
    session.readLine();
    samples.push_back(Micros(Clock::now() - start));
  }
  session.wait();
}

void PingsBehindCalls(const Server& server, long warmUp, long count, std::vector<double>& samples,
                      Placement placement) {
  PinnedThread pinned;
  if (placement != Placement::free) pinned.MoveTo(placement == Placement::twoCores ? 1 : 0);
  Session session = Start(server);
  if (placement == Placement::twoCores) pinned.MoveTo(0);
  Handshake(session, server);
  const std::string call =
      meshtest::toolCall(1, "sleep", nlohmann::json{{"seconds", 0.004}}) + "\n";
  // The call sleeps 4 ms and the ping leaves about 1 ms after it, so some 3 ms of the call
  // normally remain when the ping arrives.
  for (long n = 0; n < warmUp + count; ++n) {
    session.send(call);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    session.send(Ping(2));
    // The ping's reply comes first unless the call ended before it was read.
    bool pingFirst = IdOf(nlohmann::json::parse(session.readLine(), nullptr, false)) == 2;
    const double micros = Micros(Clock::now() - start);
    // Both replies are read on every turn, or the next turn would start with a stale one. If the
    // call's reply came first, the ping's is this second line, so the sample has to run up to here
    // instead of using micros.
    session.readLine();
    if (n >= warmUp) samples.push_back(pingFirst ? micros : Micros(Clock::now() - start));
  }
  session.wait();
}

namespace {

// The instructions of one session of count lock-step requests under
// callgrind, all threads together.
double InstructionsOfSession(const Server& server, const std::function<std::string(long)>& request,
                             long count) {
  const meshtest::TempDir dir;
  const std::string out = dir / "callgrind.out";
  Server counted = server;
  // Valgrind takes the server's own command line as its trailing arguments. The copied Server
  // keeps speaksProtocol, so the handshake is the same as without valgrind.
  counted.argv = {"valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + out};
  counted.argv.insert(counted.argv.end(), server.argv.begin(), server.argv.end());
  Session session = Start(counted);
  Handshake(session, counted);
  for (long id = 1; id <= count; ++id) {
    session.send(request(id));
    session.readLine();
  }
  // Callgrind writes its totals when the process exits, so the file can be read only after this
  // wait.
  session.wait();
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("totals: ", 0) == 0) return std::stod(line.substr(8));
  }
  throw meshtest::ServerFailure("callgrind wrote no totals for " + server.label);
}

}  // namespace

double InstructionsPerRequest(const Server& server, const std::function<std::string(long)>& request,
                              long few, long many) {
  // With few = 100 and many = 300, totals of 5,000,000 and 9,000,000 give 4,000,000 / 200 = 20,000
  // instructions per request. many must be greater than few, as their difference is the divisor.
  const double difference =
      InstructionsOfSession(server, request, many) - InstructionsOfSession(server, request, few);
  return difference / static_cast<double>(many - few);
}

namespace {

Throughput Pipelined(const Server& server, const std::string& lines, long count) {
  Session session = Start(server);
  Handshake(session, server);
  const auto start = Clock::now();
  {
    const BackgroundSend writer(session, lines);
    session.skipLines(static_cast<std::size_t>(count));
  }
  const double seconds = Micros(Clock::now() - start) / 1e6;
  session.wait();
  // CpuMs is in milliseconds, hence the factor 1000: 50 ms over 10,000 messages is 5 microseconds
  // each.
  return {static_cast<double>(count) / seconds, CpuMs(session) * 1000 / static_cast<double>(count)};
}

}  // namespace

Throughput PipelinedPings(const Server& server, long count) {
  std::string lines;
  for (long id = 1; id <= count; ++id) lines += Ping(id);
  return Pipelined(server, lines, count);
}

Throughput PipelinedCalls(const Server& server, long count) {
  std::string lines;
  for (long id = 1; id <= count; ++id) lines += Call(id, "hello");
  return Pipelined(server, lines, count);
}

std::vector<MemoryPoint> MemoryOverSession(const Server& server,
                                           const std::vector<long>& checkpoints) {
  constexpr int window = 16;
  Session session = Start(server);
  Handshake(session, server);
  std::vector<MemoryPoint> points;
  long sent = 0;
  // Checkpoints are running totals in ascending order: 10 and then 40 sends one batch of 10, then
  // batches of 16 and 14. A checkpoint already reached sends nothing and only records the memory
  // again.
  for (const long checkpoint : checkpoints) {
    while (sent < checkpoint) {
      std::string batch;
      for (int i = 0; i < window && sent < checkpoint; ++i, ++sent) {
        const long id = sent + 1;
        // The ids cycle through three kinds: 1 is a call, 2 a listing, 3 a ping, 4 a call again.
        // Without hello, 1 and 4 become listings.
        const bool call = id % 3 == 1 && AnswersHello(server);
        batch += id % 3 == 0 ? Ping(id) : call ? Call(id, "hello") : List(id);
      }
      const BackgroundSend writer(session, batch);
      // Each request is one line with one reply, so the LF count is the number of replies to
      // await. Reading them all before the next batch keeps at most 16 requests in flight.
      session.skipLines(static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\n')));
    }
    points.push_back({checkpoint, session.peakResidentKiB(), session.residentKiB()});
  }
  session.wait();
  return points;
}

std::string PaddedPing(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  std::string line = head;
  // The frame takes 57 + 3 characters, so bytes = 100 adds 40 of padding. bytes must be at least
  // 60, because the subtraction is unsigned.
  line.append(bytes - head.size() - tail.size(), 'x');
  line += tail;
  line += '\n';
  return line;
}

std::optional<Timing> LongLinePing(const Server& server, const std::string& line) {
  Session session = Start(server);
  Handshake(session, server);
  const auto start = Clock::now();
  try {
    const BackgroundSend writer(session, line);
    session.readLine();
  } catch (const meshtest::ServerFailure&) {
    // Only the exchange sits inside the try: a server that fails to start or to shake hands still
    // throws to the caller.
    return std::nullopt;
  }
  Timing timing{Micros(Clock::now() - start) / 1000};
  session.wait();
  timing.cpuMs = CpuMs(session);
  return timing;
}

ConcurrentOutcome ConcurrentSleeps(const Server& server, int calls) {
  std::string lines;
  for (long id = 1; id <= calls; ++id) lines += Call(id, "sleep");
  // The ping takes the id after the last call: for 8 calls it is 9, and the loop below reads 9
  // replies.
  const long pingId = calls + 1;
  lines += Ping(pingId);

  Session session = Start(server);
  Handshake(session, server);
  ConcurrentOutcome outcome;
  std::set<long> seen;
  bool callsOk = true;
  const auto start = Clock::now();
  {
    const BackgroundSend writer(session, lines);
    for (long n = 0; n <= calls; ++n) {
      const auto reply = nlohmann::json::parse(session.readLine(), nullptr, false);
      const double at = Micros(Clock::now() - start) / 1e6;
      if (n == 0) outcome.firstReplyS = at;
      outcome.lastReplyS = at;
      const long id = IdOf(reply);
      seen.insert(id);
      if (id == pingId) {
        // The position counts from 1, so 1 means that the ping overtook every call and calls + 1
        // that it came last.
        outcome.pingPosition = static_cast<std::size_t>(n) + 1;
      } else if (!reply.contains("result") || reply["result"].contains("isError")) {
        callsOk = false;
      }
    }
  }
  session.wait();
  // Exactly pingId replies were read, so as many distinct ids, running from 1 to pingId, leave no
  // room for a gap or a duplicate. For 2 calls, ids 1, 3, 3 fail on the size, and a reply without
  // an id fails as -1.
  outcome.allAnswered = callsOk && seen.size() == static_cast<std::size_t>(pingId) &&
                        *seen.begin() == 1 && *seen.rbegin() == pingId;
  return outcome;
}

UnreadOutcome UnreadCalls(const Server& server, int calls, int samples) {
  std::string lines;
  for (long id = 1; id <= calls; ++id) lines += Call(id, "hello");
  Session session = Start(server);
  Handshake(session, server);
  UnreadOutcome outcome;
  std::set<long> seen;
  {
    const BackgroundSend writer(session, lines);
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outcome.peakThreads = std::max(outcome.peakThreads, session.threads());
    }
    for (int n = 0; n < calls; ++n) {
      const auto reply = nlohmann::json::parse(session.readLine(), nullptr, false);
      // The set drops repeated ids, so a duplicate in place of a missing reply leaves it smaller
      // than calls.
      if (IdOf(reply) >= 0) seen.insert(IdOf(reply));
    }
  }
  // The peak is a high-water mark, so taking it after the replies are drained still covers the
  // time when nothing was read.
  outcome.peakMiB = static_cast<double>(session.peakResidentKiB()) / 1024.0;
  session.wait();
  outcome.allAnswered = seen.size() == static_cast<std::size_t>(calls);
  return outcome;
}

}  // namespace bench
