// The adapter's once-a-second step: keep the route over the tunnel while the
// tunnel is there, and give the node a route for each write of the client.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "desktop_text.h"
#include "footprint.h"
#include "splitdns.h"
#include "stdio/json.h"

namespace zelvoclient {
namespace {

using nlohmann::json;

// One entry of the node's "routes" answer.
struct HeldRoute {
  std::string link;
  std::vector<std::string> servers;
  std::vector<std::string> domains;
};

bool from_json(std::string_view j, HeldRoute& route, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("link", route.link) && o.map("servers", route.servers) &&
         o.map("domains", route.domains);
}

// The node's "routes" answer, as the adapter needs it: the first route that
// wanted accepts. Every route is read and checked, so that an answer with a
// route of the wrong kind anywhere does not read, but only the one wanted is
// kept: an answer costs a route, not the thousands it may list.
struct RoutesAnswer {
  std::function<bool(const HeldRoute&)> wanted;
  std::optional<HeldRoute> found;
};

bool fromJSON(std::string_view value, RoutesAnswer& answer, std::string_view key,
              stdio::JSONPath& path) {
  if (stdio::JSONKindOf(value) != stdio::JSONKind::Array) {
    path.WrongKind(key, "a list");
    return false;
  }
  // A later member of the name stands for the whole list, as it would.
  answer.found.reset();
  stdio::RawElements routes(value);
  for (std::string_view element; routes.Next(element);) {
    const stdio::JSONKind kind = stdio::JSONKindOf(element);
    if (kind != stdio::JSONKind::Null && kind != stdio::JSONKind::Object) {
      path.WrongKind(key, "a list of objects");
      return false;
    }
    HeldRoute route;
    if (kind == stdio::JSONKind::Object && !from_json(element, route, path)) return false;
    if (!answer.found && answer.wanted(route)) answer.found = std::move(route);
  }
  return true;
}

bool from_json(std::string_view j, RoutesAnswer& answer, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("links", answer);
}

// A write of the resolver file that the node took back.
struct DisplacedWrite {
  std::string id;
  std::string content;
};

bool from_json(std::string_view j, DisplacedWrite& write, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("id", write.id) && o.map("content", write.content);
}

// A raw result read as the answer of a verb; nothing when it does not read as
// one. The node's texts are read as the wire's are: invalid UTF-8 as U+FFFD.
// Read from the text without a tree, a list element by element, so that an
// answer costs the records it gives, not one value per number in it.
template <class Answer>
std::optional<Answer> readAnswer(const std::string& raw, const char* verb, Answer answer = {}) {
  stdio::JSONPath path(std::string("the resolver's answer to ") + verb);
  if (!stdio::IsJSON(raw) || !from_json(raw, answer, path)) return std::nullopt;
  return answer;
}

// The first route of a "routes" answer that wanted accepts; none when there
// is none or the answer does not read.
std::optional<HeldRoute> firstRoute(const std::string& raw,
                                    std::function<bool(const HeldRoute&)> wanted) {
  auto answer = readAnswer<RoutesAnswer>(raw, "routes", {std::move(wanted), std::nullopt});
  if (!answer) return std::nullopt;
  return std::move(answer->found);
}

json texts(const std::vector<std::string>& list) { return json(list); }

}  // namespace

std::string Adapter::tunnelLink() const {
  std::vector<std::string> up = tunnelsUp(NetDir);
  return up.empty() ? std::string() : std::move(up.front());
}

bool Adapter::present(const std::string& name) const {
  struct stat info {};
  return ::stat((NetDir + "/" + name).c_str(), &info) == 0;
}

stdio::Result<std::string> Adapter::call(const std::string& verb, const json& args) {
  auto reply = Call(verb, args);
  const bool noConnection = reply.err.Is(ErrNoConnection);
  if (noConnection && !unreachable) {
    Log(Priority::warning, loggable(reply.err.message()) + "; nothing is routed until it answers");
  } else if (!noConnection && unreachable) {
    Log(Priority::notice, "the machine's resolver can be reached on its socket again");
  }
  unreachable = noConnection;
  return reply;
}

void Adapter::adopt() {
  adopted = true;
  auto [raw, err] = call("routes", nullptr);
  if (err) return;
  auto route = firstRoute(raw, [](const HeldRoute& held) {
    return held.link.starts_with(tunnelPrefix) && !held.domains.empty();
  });
  if (!route) return;
  link = std::move(route->link);
  domains = std::move(route->domains);
  servers = std::move(route->servers);
  Log(Priority::info, "a route over the client's tunnel was in place (" +
                          std::to_string(domains.size()) + " domains); kept as this adapter's");
}

std::string Adapter::Tick() {
  if (!adopted) adopt();
  const Clock::time_point now = Now();

  // A node out of reach was said once when it went; its failures are not
  // repeated at every tick or check.
  const auto logFailure = [this](const std::string& what, const stdio::Error& err) {
    if (!err.Is(ErrNoConnection)) Log(Priority::warning, what + loggable(err.message()));
  };

  if (!link.empty() && !present(link)) {
    if (auto [_, err] = call("unroute", {{"link", link}}); err) {
      logFailure("taking the route away failed: ", err);
      return "failed";
    }
    Log(Priority::notice, "the tunnel went; its " + std::to_string(domains.size()) +
                              " domains go to the mesh's resolvers again");
    link.clear();
    domains.clear();
    servers.clear();
    return "unrouted";
  }

  if (!link.empty() && (!lastCheck || now - *lastCheck >= checkEvery)) {
    lastCheck = now;
    if (auto [raw, err] = call("routes", nullptr); !err) {
      const bool found = firstRoute(raw, [this](const HeldRoute& held) {
                           return held.link == link && !held.domains.empty();
                         }).has_value();
      if (!found) {
        const json args = {
            {"link", link}, {"domains", texts(domains)}, {"servers", texts(servers)}};
        if (auto [_, routeErr] = call("route", args); routeErr) {
          logFailure("routing the tunnel's domains again failed: ", routeErr);
          return "failed";
        }
        Log(Priority::notice, "the resolver had forgotten the tunnel's route; given again");
        return "routed again";
      }
    }
  }

  auto [raw, err] = call("displaced", nullptr);
  if (err || raw.empty() || raw == "null") return {};
  const auto write = readAnswer<DisplacedWrite>(raw, "displaced");
  if (!write || write->id.empty() || write->id == gaveUpOn) return {};

  auto [file, ours] = ReadClientFile(write->content);
  if (!ours) return {};
  if (write->id != tried) {
    tried = write->id;
    triedSince = now;
  }
  if (file.Servers.empty() || file.Domains.empty()) {
    gaveUpOn = write->id;
    Log(Priority::notice, "the client's file names " + std::to_string(file.Servers.size()) +
                              " servers and " + std::to_string(file.Domains.size()) +
                              " domains; nothing to route, so the write is left to the resolver");
    return "nothing to route";
  }

  const std::string tunnel = tunnelLink();
  if (tunnel.empty()) {
    if (now - triedSince < tunnelWait) return "waiting for the tunnel";
    gaveUpOn = write->id;
    Log(Priority::notice, "the client wrote its file and no tunnel came up within " +
                              shortDuration(tunnelWait) + "; the write is left to the resolver");
    return "no tunnel";
  }

  const json args = {{"link", tunnel},
                     {"domains", texts(file.Domains)},
                     {"servers", texts(file.Servers)},
                     {"takes", write->id},
                     {"by", "zelvoclient"}};
  if (auto [_, routeErr] = call("route", args); routeErr) {
    gaveUpOn = write->id;
    Log(Priority::warning,
        "routing the client's domains was refused: " + loggable(routeErr.message()) +
            "; the write is left to the resolver");
    return "refused";
  }
  link = tunnel;
  domains = std::move(file.Domains);
  servers = std::move(file.Servers);
  lastCheck = now;
  Log(Priority::notice, "the client's " + std::to_string(domains.size()) + " domains go to its " +
                            std::to_string(servers.size()) +
                            " servers over its tunnel; the resolver's file is put back");
  return "routed";
}

void Adapter::Run(const WaitUntil& wait) {
  Clock::time_point next = Clock::now() + adaptEvery;
  while (wait(next)) {
    Tick();
    next += adaptEvery;
    if (const auto now = Clock::now(); next <= now) {
      next += (now - next) / adaptEvery * adaptEvery + adaptEvery;
    }
  }
}

std::string loggable(std::string_view outside) {
  if (outside.size() <= loggedTextLimit) return text::Escaped(outside);
  // Cut before a character whose bytes would be split, so that its start is
  // not shown as stray bytes.
  std::size_t cut = loggedTextLimit;
  for (int back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>(outside[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  return text::Escaped(outside.substr(0, cut)) + "...[cut at " + std::to_string(loggedTextLimit) +
         " bytes]";
}

bool isJournalStream(const char* journalStream, int fd) {
  if (!journalStream) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

Adapter NewAdapter() {
  Adapter adapter;
  adapter.Call = callResolver;
  adapter.NetDir = "/sys/class/net";
  adapter.Now = [] { return Clock::now(); };
  // The journal reads a leading "<N>" as the line's priority; anywhere else
  // the lines stay as they are.
  const bool toJournal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  adapter.Log = [toJournal](Priority priority, const std::string& line) {
    std::string whole;
    if (toJournal) whole = "<" + std::to_string(static_cast<int>(priority)) + ">";
    whole += line + "\n";
    // One write per line so that lines from elsewhere never cut into it; a
    // failed write of a log line has nowhere better to go.
    for (std::size_t done = 0; done < whole.size();) {
      const ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  return adapter;
}

std::string shortDuration(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  if (span == span.zero()) return "0s";
  std::string sign = span < span.zero() ? "-" : "";
  const auto magnitude = span < span.zero() ? -span : span;
  // Whole and fractional parts with trailing zeros dropped, in unit.
  auto decimal = [](std::int64_t count, std::int64_t per) {
    std::string text = std::to_string(count / per);
    if (std::int64_t rest = count % per) {
      std::string fraction = std::to_string(rest + per).substr(1);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text;
  };
  const std::int64_t ns = magnitude.count();
  if (magnitude < microseconds(1)) return sign + std::to_string(ns) + "ns";
  if (magnitude < milliseconds(1)) return sign + decimal(ns, 1000) + "µs";
  if (magnitude < seconds(1)) return sign + decimal(ns, 1000000) + "ms";
  const auto h = duration_cast<hours>(magnitude);
  const auto m = duration_cast<minutes>(magnitude - h);
  const std::int64_t restNs = (magnitude - h - m).count();
  std::string text = sign;
  if (h.count() > 0) text += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) text += std::to_string(m.count()) + "m";
  return text + decimal(restNs, 1000000000) + "s";
}

}  // namespace zelvoclient
