// The split-DNS adapter: while a tunnel of the VPN client is up, the machine's
// resolver node sends the tunnel's DNS domains to the tunnel's DNS servers over
// that tunnel, and takes the route away when the tunnel goes.
//
// Three pieces, each usable alone: the client of the resolver node's verb
// socket (callResolver), the reader of the resolver file the client writes
// (ReadClientFile), and the once-a-second loop that joins them (Adapter).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/error.h"
#include "stdio/linereader.h"

namespace zelvoclient {

// ---- The resolver node's verb socket -------------------------------------

// Calls one verb of the resolver node with its arguments (a JSON object, or
// null when the verb takes none) and gives the raw JSON text of the reply's
// "result": empty when the reply had none, "null" when it was null.
using ResolverCall =
    std::function<stdio::Result<std::string>(const std::string& verb, const nlohmann::json& args)>;

inline constexpr std::string_view resolverSocket = "/run/node-resolver/verbs.sock";
inline constexpr std::chrono::milliseconds resolverConnectLimit{5000};
inline constexpr std::chrono::milliseconds resolverDeadline{20000};
// A reply line is read whole up to the line limit of the tool channel,
// 16,777,215 bytes before its line end; a longer one is refused.
inline constexpr std::size_t resolverReplyLimit = stdio::lineReader::maxSize - 1;

// The adapter's own memory budget: one reply line of the node at its
// longest, with the room it leaves while it grows, fits in it, and the
// adapter's peak stays under 64 MiB in all.
inline constexpr std::size_t adapterBudget = std::size_t{32} << 20;

// What every failure to connect to the node wraps (no socket, nobody
// listening, no permission, a backlog that stays full), so that the adapter
// tells a node out of reach from one that answered badly.
inline const stdio::Error ErrNoConnection =
    stdio::Error::New("the resolver's socket takes no connection");

// The verb client of the program, on resolverSocket.
stdio::Result<std::string> callResolver(const std::string& verb, const nlohmann::json& args);

// A verb client on another socket, with other limits (tests use short ones).
ResolverCall callResolverAt(std::string socketPath,
                            std::chrono::milliseconds connectLimit = resolverConnectLimit,
                            std::chrono::milliseconds deadline = resolverDeadline);

// The request line of one call, without its line end: {"args":…,"verb":…}.
std::string resolverRequest(const std::string& verb, const nlohmann::json& args);

// Reads one reply line (without its line end) as a ResolverReply: the raw
// "result" when "error" is empty or absent, else an error whose text is
// exactly the node's "error".
stdio::Result<std::string> readResolverReply(std::string_view line);

// ---- The client's resolver file ------------------------------------------

struct ClientFile {
  std::vector<std::string> Servers;  // canonical addresses, first appearance, no repeats
  std::vector<std::string> Domains;  // lower case, no trailing dot, no repeats
};

struct ClientFileReading {
  ClientFile file;
  bool ours = false;  // a comment line carries the client's marker
};

// Reads the whole text of a resolver file. Never fails.
ClientFileReading ReadClientFile(std::string_view text);

// The canonical text of an IPv4 address (four decimal octets, no leading
// zeros) or an IPv6 address in any of its standard textual forms (written as
// RFC 5952 has it); nothing when text is neither.
std::optional<std::string> canonicalAddress(std::string_view text);

// ---- The adapter ---------------------------------------------------------

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds adaptEvery{1};
inline constexpr std::chrono::seconds checkEvery{10};
inline constexpr std::chrono::seconds tunnelWait{15};

// How much of a text from outside (the node's error texts) a log line shows.
inline constexpr std::size_t loggedTextLimit = 512;

// The syslog priority of a log line: failures are warnings, changes of the
// route notices, the rest information.
enum class Priority { warning = 4, notice = 5, info = 6 };

// A text from outside as a log line may hold it: one line of printable text
// (control characters, backslashes and invalid bytes escaped as quoted texts
// escape them), its first loggedTextLimit bytes and a mark when it is longer.
std::string loggable(std::string_view text);

// Waits until the given moment; false when the adapter is to stop instead.
using WaitUntil = std::function<bool(Clock::time_point)>;

struct Adapter {
  ResolverCall Call;
  std::string NetDir;
  std::function<Clock::time_point()> Now;
  // Writes one whole log line; the line carries no line end.
  std::function<void(Priority priority, const std::string& line)> Log;

  // The route the adapter holds: none while link is empty.
  std::string link;
  std::vector<std::string> domains;
  std::vector<std::string> servers;
  std::optional<Clock::time_point> lastCheck;  // never given or confirmed yet

  bool adopted = false;
  // The node's displaced write: the id looked at last, when it was first
  // seen, and the id left to the node.
  std::string tried;
  Clock::time_point triedSince{};
  std::string gaveUpOn;

  // The last call could not connect to the node, which the log said once.
  bool unreachable = false;

  // Ticks every adaptEvery, the first one period after the start, until wait
  // says to stop. A slow step drops the ticks it missed.
  void Run(const WaitUntil& wait);
  // One step; its status word, empty when it did nothing.
  std::string Tick();
  // The first tunnel interface, in byte order of names, that is up; or empty.
  std::string tunnelLink() const;
  // Whether the interface still exists.
  bool present(const std::string& name) const;
  // Takes over a route over a tunnel that the node already holds.
  void adopt();
  // Call, with one log line when the node goes out of reach and one when it
  // can be reached again.
  stdio::Result<std::string> call(const std::string& verb, const nlohmann::json& args);
};

// The program's adapter: callResolver, "/sys/class/net", the system's steady
// clock, and log lines on standard error, each with its priority as a prefix
// ("<4>") when standard error is the journal's stream.
Adapter NewAdapter();

// Whether journalStream, the value of JOURNAL_STREAM ("DEVICE:INODE"), names
// the file open on fd: the service manager connected it to the journal.
bool isJournalStream(const char* journalStream, int fd);

// A span of time as log lines show it: "15s", "1.5s", "2m30s", "250ms".
std::string shortDuration(std::chrono::nanoseconds span);

// The program's split-DNS mode: runs the adapter on a thread of its own until
// SIGTERM or SIGINT, then gives the exit status, 0, at once: a step under way,
// a call waiting for the node included, is abandoned, since nothing is undone
// on the way out and the next start adopts the route. Both signals stay
// blocked in every thread, so more of them while the process ends change
// nothing; the caller ends the process (ExitNow) without waiting for the
// adapter's thread. 1 when that thread cannot start.
int RunSplitDNS();

}  // namespace zelvoclient
