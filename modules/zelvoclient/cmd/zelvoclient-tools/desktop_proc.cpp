// The process table: the account's processes of one command name, read afresh
// from /proc under Root on every call, and the small /proc readers.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>

#include "desktop.h"
#include "desktop_text.h"
#include "stdio/sys/proc.h"

namespace zelvoclient {
namespace {

// RFC 3339 in UTC, whole seconds; empty outside the years 0000..9999.
std::string utcSeconds(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string startedIn(const std::string& cgroup) {
  if (cgroup.empty()) return {};
  std::string_view line = cgroup;
  line = line.substr(0, line.find('\n'));
  const std::size_t colon = line.rfind(':');
  if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
  return std::string(text::lastElement(line));
}

// The fields of a stat line after the command name, the first being the
// state (the line's third field). The name is in parentheses and may itself
// hold blanks and parentheses, so the fields are counted from the last ")";
// none without one.
std::vector<std::string_view> afterName(std::string_view stat) {
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return {};
  return text::Fields(stat.substr(paren + 1));
}

// A process of a name as a pass over the table found it, with its parent
// when its stat line tells.
struct Found {
  Proc proc;
  std::optional<long> parent;
};

// The processes of one name that head a run, in their order. A process whose
// parent is among them was forked by it and has not yet run a program of its
// own: it is part of its parent's run, and so is a child it forked in turn.
// A chain of parents that never reaches a head, a loop that only a table
// changing while it was read could show, is listed whole rather than not at
// all.
std::vector<Found> runHeads(std::vector<Found> all) {
  std::map<long, std::optional<long>> parentOfPid;
  for (const Found& f : all) parentOfPid.emplace(f.proc.PID, f.parent);
  const auto listedParent = [&](long pid) -> std::optional<long> {
    const std::optional<long> parent = parentOfPid.at(pid);
    if (!parent || !parentOfPid.contains(*parent)) return std::nullopt;
    return parent;
  };
  std::vector<Found> heads;
  for (Found& f : all) {
    long at = f.proc.PID;
    std::size_t steps = 0;
    for (auto up = listedParent(at); up && steps <= all.size(); up = listedParent(at)) {
      at = *up;
      ++steps;
    }
    if (steps == 0 || steps > all.size()) heads.push_back(std::move(f));
  }
  return heads;
}

std::string commandLine(const std::string& dir, const std::string& comm) {
  std::string raw = readTrimmed(dir + "/cmdline");
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  const auto trimmed = text::TrimSpace(raw);
  return trimmed.empty() ? comm : std::string(trimmed);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Proc& p) {
  j = nlohmann::ordered_json::object();
  j["pid"] = p.PID;
  j["command"] = p.Command;
  if (!p.StartedIn.empty()) j["started_in"] = p.StartedIn;
  if (!p.Since.empty()) j["since"] = p.Since;
}

std::string readTrimmed(const std::string& path) {
  return readTrimmedFd(stdio::sys::OpenForReading(path));
}

std::string readTrimmedFd(const stdio::sys::Fd& fd) {
  if (!fd) return {};
  const auto [content, error] = stdio::sys::ReadAtMost(fd.get(), SIZE_MAX);
  if (error) return {};
  return std::string(text::TrimSpace(content));
}

bool running(const std::string& dir) {
  if (!exists(dir)) return false;
  return !stdio::sys::HasEnded(readTrimmed(dir + "/stat"));
}

int uidOf(const std::string& dir) {
  const std::string status = readTrimmed(dir + "/status");
  for (const auto line : text::split(status, '\n')) {
    const auto f = text::Fields(line);
    if (f.size() < 2 || f[0] != "Uid:") continue;
    const auto uid = text::parseSigned(f[1]);
    if (uid && *uid >= INT32_MIN && *uid <= INT32_MAX) return static_cast<int>(*uid);
  }
  return -1;
}

std::int64_t Machine::bootTime() const {
  const std::string stat = readTrimmed(path("/proc/stat"));
  for (const auto line : text::split(stat, '\n')) {
    const auto f = text::Fields(line);
    if (f.size() == 2 && f[0] == "btime") return text::parseSigned(f[1]).value_or(0);
  }
  return 0;
}

std::optional<std::int64_t> startOf(std::string_view stat, std::int64_t boot) {
  if (boot == 0) return std::nullopt;
  const auto f = afterName(stat);
  if (f.size() < 20) return std::nullopt;
  const auto ticks = text::parseSigned(f[19]);
  if (!ticks) return std::nullopt;
  std::int64_t moment = 0;
  if (__builtin_add_overflow(boot, *ticks / 100, &moment)) return std::nullopt;
  return moment;
}

std::optional<long> parentOf(std::string_view stat) {
  const auto f = afterName(stat);
  if (f.size() < 2) return std::nullopt;
  const auto parent = text::parseSigned(f[1]);
  if (!parent || *parent <= 0) return std::nullopt;
  return static_cast<long>(*parent);
}

Machine::Scan Machine::scan(const std::vector<std::string>& comms, bool withSession,
                            Listing listing) const {
  std::vector<std::vector<Found>> byName(comms.size());
  SessionPicker session;
  std::optional<std::int64_t> boot;  // read once, when the first process qualifies

  stdio::sys::ProcTable proc(path("/proc"));
  for (const auto& id : proc.Processes()) {
    const auto pid = text::parseSigned(id);
    if (!pid) continue;
    const std::string comm = proc.NameOf(id).value_or("");
    const auto name = std::find(comms.begin(), comms.end(), comm);
    if (name == comms.end() && !withSession) continue;
    const std::string dir = path("/proc/" + id);
    if (uidOf(dir) != UID) continue;
    if (withSession) session.consider(static_cast<long>(*pid), dir, comm);
    if (name == comms.end()) continue;
    // A process that has exited but was not collected by its parent runs
    // nothing: it is not one of the account's running programs.
    const std::string stat = readTrimmed(dir + "/stat");
    if (stdio::sys::HasEnded(stat)) continue;
    if (!boot) boot = bootTime();
    Found f;
    f.proc.PID = static_cast<long>(*pid);
    f.proc.Command = commandLine(dir, comm);
    f.proc.StartedIn = startedIn(readTrimmed(dir + "/cgroup"));
    if (const auto start = startOf(stat, *boot)) f.proc.Since = utcSeconds(*start);
    f.parent = parentOf(stat);
    byName[static_cast<std::size_t>(name - comms.begin())].push_back(std::move(f));
  }

  Scan found;
  for (auto& list : byName) {
    if (listing == Listing::Runs) list = runHeads(std::move(list));
    Procs& ps = found.Named.emplace_back();
    if (list.empty()) continue;
    ps.emplace();
    for (Found& f : list) ps->push_back(std::move(f.proc));
    std::sort(ps->begin(), ps->end(), [](const Proc& a, const Proc& b) { return a.PID < b.PID; });
  }
  if (withSession) found.FoundSession = session.picked(*this);
  return found;
}

Procs Machine::procs(const std::string& comm, Listing listing) const {
  return std::move(scan({comm}, false, listing).Named[0]);
}

Procs Machine::procsOf(const std::string& comm, const std::string& word) const {
  Procs all = procs(comm);
  if (!all || word.empty()) return all;
  const auto afterLastSlash = [](std::string_view f) {
    const std::size_t slash = f.rfind('/');
    return slash == std::string_view::npos ? f : f.substr(slash + 1);
  };
  std::vector<Proc> kept;
  for (auto& p : *all) {
    const auto f = text::Fields(p.Command);
    const bool names = (f.size() >= 1 && afterLastSlash(f[0]) == word) ||
                       (f.size() >= 2 && afterLastSlash(f[1]) == word);
    if (names) kept.push_back(std::move(p));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<Proc> named(const Procs& ps, const std::string& name) {
  std::vector<Proc> out;
  if (!ps) return out;
  out = *ps;
  for (auto& p : out) p.Command = name;
  return out;
}

}  // namespace zelvoclient
