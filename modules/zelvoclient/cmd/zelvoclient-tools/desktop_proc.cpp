// The process table: the account's processes of one command name, read afresh
// from /proc under Root on every call, and the small /proc readers.
#include <algorithm>
#include <cstdint>
#include <ctime>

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
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || boot == 0) return std::nullopt;
  const auto f = text::Fields(stat.substr(paren + 1));
  if (f.size() < 20) return std::nullopt;
  const auto ticks = text::parseSigned(f[19]);
  if (!ticks) return std::nullopt;
  std::int64_t moment = 0;
  if (__builtin_add_overflow(boot, *ticks / 100, &moment)) return std::nullopt;
  return moment;
}

Machine::Scan Machine::scan(const std::vector<std::string>& comms, bool withSession) const {
  Scan found;
  found.Named.resize(comms.size());
  SessionPicker session;
  std::optional<std::int64_t> boot;  // read once, when the first process qualifies

  stdio::sys::ProcTable proc(path("/proc"));
  for (const auto& id : proc.Processes()) {
    const auto pid = text::parseSigned(id);
    if (!pid) continue;
    const std::string comm = proc.NameOf(id).value_or("");
    const auto named = std::find(comms.begin(), comms.end(), comm);
    if (named == comms.end() && !withSession) continue;
    const std::string dir = path("/proc/" + id);
    if (uidOf(dir) != UID) continue;
    if (withSession) session.consider(static_cast<long>(*pid), dir, comm);
    if (named == comms.end()) continue;
    // A process that has exited but was not collected by its parent runs
    // nothing: it is not one of the account's running programs.
    const std::string stat = readTrimmed(dir + "/stat");
    if (stdio::sys::HasEnded(stat)) continue;
    if (!boot) boot = bootTime();
    Proc p;
    p.PID = static_cast<long>(*pid);
    p.Command = commandLine(dir, comm);
    p.StartedIn = startedIn(readTrimmed(dir + "/cgroup"));
    if (const auto start = startOf(stat, *boot)) p.Since = utcSeconds(*start);
    Procs& list = found.Named[static_cast<std::size_t>(named - comms.begin())];
    if (!list) list.emplace();
    list->push_back(std::move(p));
  }
  for (Procs& list : found.Named) {
    if (!list) continue;
    std::sort(list->begin(), list->end(),
              [](const Proc& a, const Proc& b) { return a.PID < b.PID; });
  }
  if (withSession) found.FoundSession = session.picked(*this);
  return found;
}

Procs Machine::procs(const std::string& comm) const {
  return std::move(scan({comm}, false).Named[0]);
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
