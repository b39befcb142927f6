// The desktop machine layer: everything the VPN-client tools learn about the
// operator's desktop machine, and everything they do to it, goes through one
// Machine: the files it reads (under Root), the commands it runs (Run), the
// signals it sends (Kill), its pauses (Sleep) and the clock (Now).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/error.h"
#include "stdio/sys/budget.h"

namespace zelvoclient {

using stdio::Error;
using stdio::Result;
using Duration = std::chrono::nanoseconds;

// Carries a command's deadline to a Runner.
struct Context {
  std::chrono::steady_clock::time_point deadline;
};

inline constexpr Duration callTimeout = std::chrono::seconds(10);
inline constexpr std::size_t mostOutput = 262144;
inline constexpr std::size_t mostRead = 16777216;

inline const Error ErrNotInstalled = Error::New("not installed");
inline const Error ErrTimedOut = Error::New("timed out");
inline const Error ErrNoSession = Error::New("no graphical session");
// What Kill wraps when the process is gone: it has ended and been collected.
inline const Error ErrNoSuchProcess = Error::New("no such process");

// A finished command.
struct Output {
  std::string Stdout;
  std::string Stderr;
  int Code = 0;  // exit status; 124 deadline; 127 not started; -1 other signal
  Error Err;
  bool Cut = false;
  // The room of Stdout and Stderr, held under the process's memory budget
  // for as long as the Output, or a copy of it, keeps them.
  std::shared_ptr<const stdio::sys::HeldBytes> Held = {};
};

// Runs one outside command: context with the deadline, extra environment
// entries ("NAME=value"), the program's name, the arguments.
using Runner = std::function<Output(const Context&, const std::vector<std::string>& env,
                                    const std::string& name, const std::vector<std::string>& args)>;

// One process of the account.
struct Proc {
  long PID = 0;
  std::string Command;
  std::string StartedIn;  // "started_in", left out when empty
  std::string Since;      // "since", left out when empty
};
void to_json(nlohmann::ordered_json& j, const Proc& p);

// The environment of the operator's desktop session.
struct Session {
  std::string Display;
  std::string XAuthority;  // left out when empty
  std::string Bus;         // left out when empty
  std::string RuntimeDir;  // "runtime_dir", left out when empty
  std::string From;        // "found_in"

  // DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR entries,
  // those that are not empty, in that order.
  std::vector<std::string> Env() const;
};
void to_json(nlohmann::ordered_json& j, const Session& s);

// The verdict on one XDG autostart entry.
struct Autostart {
  std::string Entry;
  std::string From;  // written even when empty
  std::string Exec;  // left out when empty
  bool Starts = false;
  std::string Because;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const Autostart& a);

// Process ids that ended after SIGTERM and those that needed SIGKILL; a list
// to which nothing was added is absent.
struct Stopped {
  std::optional<std::vector<long>> ended;
  std::optional<std::vector<long>> killed;
};

// A list of processes; absent when none qualifies.
using Procs = std::optional<std::vector<Proc>>;

// Which of the account's processes of a name a look at the process table
// lists. A program that forks keeps its command name in the child until the
// child runs a program of its own: such a child is part of its parent's run.
enum class Listing {
  Runs,   // one process per run: a process whose parent is listed under the
          // same name is left out, and so is its own child of that name
  Every,  // every process, forked children included: what a stop must end
};

// The ranked command names whose environment describes the desktop session.
inline const std::vector<std::string> sessionHolders = {"i3",    "sway",  "i3bar",
                                                        "picom", "dunst", "xterm"};

struct Machine {
  std::string Root;
  std::string Home;
  int UID = 0;
  Runner Run;
  // Fails with an error that Is ErrNoSuchProcess when the process is gone.
  std::function<Error(long pid, int signal)> Kill;
  std::function<void(Duration)> Sleep;
  std::function<std::chrono::system_clock::time_point()> Now;
  Duration Timeout = callTimeout;

  // Paths: every absolute path the layer reads or tests goes through path.
  std::string path(std::string_view p) const;
  std::string home(std::initializer_list<std::string_view> elements) const;
  std::string tilde(std::string_view p) const;

  // Commands.
  Output cmd(Duration timeout, const std::vector<std::string>& env, const std::string& name,
             const std::vector<std::string>& args) const;
  Result<std::string> installed(const std::string& pkg) const;

  // Process table: procs and session each make one pass over it; scan makes
  // one pass for everything a call needs.
  struct Scan;
  Scan scan(const std::vector<std::string>& comms, bool withSession,
            Listing listing = Listing::Runs) const;
  Procs procs(const std::string& comm, Listing listing = Listing::Runs) const;
  Procs procsOf(const std::string& comm, const std::string& word) const;
  std::int64_t bootTime() const;

  // Desktop session.
  Result<Session> session() const;

  // Detached start and stopping.
  Error detach(const Session& s, const std::string& unit,
               const std::vector<std::string>& argv) const;
  Stopped stop(Duration grace, const std::vector<std::string>& names) const;
  Stopped stopProcs(Duration grace, const Procs& ps) const;
  Procs waitForOf(const std::string& comm, const std::string& word, Duration d) const;
  Procs waitFor(const std::string& comm, Duration d) const;

  // Autostart entries and window-manager starts.
  Autostart autostart(const std::string& name) const;
  std::optional<std::vector<std::string>> i3Starts(const std::string& word) const;
};

// What one pass over the process table found: the account's running
// processes of each name asked for, in the order asked and as the listing
// asked, and the desktop session when it was asked for.
struct Machine::Scan {
  std::vector<Procs> Named;
  std::optional<Result<Session>> FoundSession;
};

// Picks the desktop session among the account's processes as a pass over the
// process table meets them: the best-ranked holder of DISPLAY, the highest
// pid among equals.
class SessionPicker {
 public:
  void consider(long pid, const std::string& dir, const std::string& comm);
  Result<Session> picked(const Machine& m) const;

 private:
  std::size_t bestRank_ = sessionHolders.size() + 1;
  long bestPID_ = -1;
  std::map<std::string, std::string> bestEnv_;
  std::string bestFrom_;
};

// The Machine of the program, with the real effects.
Machine NewMachine();
std::string operatorHome();

// The process-wide Machine, built by NewMachine while the program starts and
// never changed or destroyed afterwards.
extern const Machine& machine;

bool exists(const std::string& path);
Output execRun(const Context& ctx, const std::vector<std::string>& env, const std::string& name,
               const std::vector<std::string>& args);
// A file's text, held under the process's memory budget while it is kept.
struct FileText {
  std::string Text;
  stdio::sys::HeldBytes Held = {};
};

// A regular file's first mostRead bytes; anything else (a FIFO, a socket, a
// directory, a descriptor reached through /proc/self/fd) is not read, and is
// "not a regular file". Every reader of a file takes one that cannot be read
// for one that is not there; a file whose bytes find no room in the budget
// is not that, so its refusal is thrown (NoRoom), and the call answers with
// it as a tool error.
Result<FileText> readBounded(const std::string& path);

// A file or a command's output that found no room in the process's memory
// budget: what, and the budget's reason.
struct NoRoom : std::runtime_error {
  using std::runtime_error::runtime_error;
};
Error failed(const Output& o, const std::string& name, const std::vector<std::string>& args);
std::string tail(std::string_view s, std::size_t n);

// The sink of one output stream of a command: keeps the first mostOutput
// bytes and counts the rest as written, so the child is never held up.
struct capped {
  std::string b;
  bool cut = false;
  std::size_t write(std::string_view p);
};

std::vector<Proc> named(const Procs& ps, const std::string& name);
int uidOf(const std::string& dir);
// Whether the process of the directory dir under /proc runs: the directory is
// there and its state is not Z, that of a process that has exited but was not
// collected by its parent. A state that cannot be read counts as running.
bool running(const std::string& dir);
// The moment a process started, in seconds since the epoch, from its stat line.
std::optional<std::int64_t> startOf(std::string_view stat, std::int64_t boot);
// The process id of a process's parent, from its stat line; none when the
// line does not say, or names no process (0, as for the first process).
std::optional<long> parentOf(std::string_view stat);
std::string readTrimmed(const std::string& path);

std::map<std::string, std::string> parseEnviron(std::string_view raw);
std::optional<std::map<std::string, std::string>> desktopEntry(const std::string& path);

}  // namespace zelvoclient
