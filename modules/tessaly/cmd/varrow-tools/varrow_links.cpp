// The link report: ip's address and default-route listings, and the network
// manager's DNS per link.
#include <algorithm>
#include <map>

#include "stdio/sys/together.h"
#include "varrow.h"

namespace varrow {

using stdio::Error;

namespace {

// What one entry of a listing holds besides the bytes of its own text, and
// what the answer builds from it (its record and its JSON members). The
// text's bytes are counted thrice: the entry's strings, which may be longer
// where invalid UTF-8 reads as U+FFFD, and the answer's copy.
template <class Entry>
constexpr std::size_t entryCost = sizeof(Entry) + sizeof(Link) + 512;

// Reads text as a JSON array of entries, each an object read by the from_json
// beside its record; a null entry is an empty one. The text is checked whole
// first, without memory that grows with it, and then read entry by entry,
// each holding its bytes in held before it is read: a listing of a million
// numbers is refused at its first, not after a million values have been
// built, and one of a million empty objects when the budget has no more room.
template <class Entry>
stdio::Result<std::vector<Entry>> readListing(std::string_view text, std::string_view listing,
                                              stdio::sys::HeldBytes& held) {
  if (!stdio::IsJSON(text)) return {{}, Error::New(std::string(listing) + " is not valid JSON")};
  if (stdio::JSONKindOf(text) != stdio::JSONKind::Array) {
    return {{}, Error::New(std::string(listing) + " is not a JSON array")};
  }
  std::vector<Entry> entries;
  stdio::RawElements elements(text);
  for (std::string_view element; elements.Next(element);) {
    const stdio::JSONKind kind = stdio::JSONKindOf(element);
    const std::string where =
        "entry " + std::to_string(entries.size() + 1) + " of " + std::string(listing);
    if (kind != stdio::JSONKind::Null && kind != stdio::JSONKind::Object) {
      return {{}, Error::New(where + " is not an object")};
    }
    // The vector's own room is held whole as it doubles: old and new at once.
    const std::size_t room =
        entries.size() < entries.capacity() ? 0 : std::max<std::size_t>(entries.size(), 4) * 3;
    const std::size_t cost = entryCost<Entry> + 3 * element.size() + room * sizeof(Entry);
    if (!held.GrowTo(held.Size() + cost)) {
      return {{}, Error::New(stdio::sys::ProcessBudget().RefusalText(cost))};
    }
    Entry& entry = entries.emplace_back();
    stdio::JSONPath path(where);
    if (kind == stdio::JSONKind::Object && !from_json(element, entry, path)) {
      return {{}, path.err()};
    }
  }
  return {std::move(entries), {}};
}

// The fewest bytes the answer can have for a listing's entries, each written
// as at least {"name":"","state":""} and a comma: none when that is already
// more than an answer may hold, so that such a listing is refused before
// anything is built from it. An entry that is not an object ends the count:
// reading reports it.
std::optional<std::size_t> answerFits(std::string_view listing) {
  constexpr std::size_t leastLink = sizeof R"({"name":"","state":""},)" - 1;
  std::size_t links = 0;
  stdio::RawElements elements(listing);
  for (std::string_view element; elements.Next(element);) {
    // The first entry that is not one is reported as such when it is read.
    const stdio::JSONKind kind = stdio::JSONKindOf(element);
    if (kind != stdio::JSONKind::Null && kind != stdio::JSONKind::Object) return links;
    if (++links > longestAnswer / leastLink) return std::nullopt;
  }
  return links;
}

// The address listing's entries, unless the answer built from them could not
// be sent.
stdio::Result<std::vector<AddressEntry>> readAddressListing(std::string_view text,
                                                            stdio::sys::HeldBytes& held) {
  if (stdio::IsJSON(text) && stdio::JSONKindOf(text) == stdio::JSONKind::Array &&
      !answerFits(text)) {
    return {{},
            Error::New("ip's address listing lists more links than an answer can hold (" +
                       std::to_string(longestAnswer) + " bytes)")};
  }
  return readAddresses(text, held);
}

}  // namespace

bool from_json(std::string_view j, AddressEntry::Address& address, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("local", address.Local) && o.map("prefixlen", address.PrefixLen);
}

bool from_json(std::string_view j, AddressEntry& entry, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("ifname", entry.Name) && o.map("operstate", entry.State) &&
         o.map("link_type", entry.Kind) && o.map("addr_info", entry.Addresses);
}

bool from_json(std::string_view j, RouteEntry::Nexthop& nexthop, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("dev", nexthop.Dev);
}

bool from_json(std::string_view j, RouteEntry& entry, stdio::JSONPath& path) {
  stdio::ObjectMapper o(j, path);
  return o && o.map("dev", entry.Dev) && o.map("metric", entry.Metric) &&
         o.map("nexthops", entry.Nexthops);
}

stdio::Result<std::vector<AddressEntry>> readAddresses(std::string_view text,
                                                       stdio::sys::HeldBytes& held) {
  return readListing<AddressEntry>(text, "ip's address listing", held);
}

stdio::Result<std::vector<RouteEntry>> readRoutes(std::string_view text,
                                                  stdio::sys::HeldBytes& held) {
  return readListing<RouteEntry>(text, "ip's route listing", held);
}

stdio::Result<std::vector<AddressEntry>> readAddresses(std::string_view text) {
  stdio::sys::HeldBytes held(stdio::sys::ProcessBudget());
  return readAddresses(text, held);
}

stdio::Result<std::vector<RouteEntry>> readRoutes(std::string_view text) {
  stdio::sys::HeldBytes held(stdio::sys::ProcessBudget());
  return readRoutes(text, held);
}

void to_json(nlohmann::ordered_json& j, const Link& link) {
  j = nlohmann::ordered_json::object();
  j["name"] = link.Name;
  j["state"] = link.State;
  if (!link.Kind.empty()) j["kind"] = link.Kind;
  if (!link.Addresses.empty()) j["addresses"] = link.Addresses;
  if (link.Default) j["default_route"] = true;
  if (link.Metric) j["metric"] = *link.Metric;
  if (link.DNS) j["dns"] = *link.DNS;
}

void to_json(nlohmann::ordered_json& j, const LinksAnswer& answer) {
  j = nlohmann::ordered_json::object();
  if (answer.DNSNotRead) j["dns_not_read"] = *answer.DNSNotRead;
  j["links"] = answer.Links;
}

stdio::Result<LinksAnswer> Machine::Links(const Context& ctx) const {
  const auto cannotRead = [](const Error& cause) {
    return Error::Wrap("the links cannot be read", cause);
  };
  if (!Run) return {{}, cannotRead(Error::New("no command runner is set"))};

  // The listings and the network manager's DNS do not need each other: they
  // are asked side by side and read afterwards in a fixed order, so the
  // answer and which error wins are those of asking one after another. The
  // address listing decides the answer first: once it fails, or cannot be
  // read, the other steps are stopped and their commands ended, and the call
  // answers with its failure at once.
  stdio::Result<Captured> listing, routes4, routes6;
  stdio::Result<std::vector<AddressEntry>> entries;
  stdio::sys::HeldBytes held(stdio::sys::ProcessBudget());
  stdio::Result<DNSMap> dns;
  // A listing of default routes holds a few hundred bytes per route, so 4 MiB
  // is tens of thousands of them; kept that small, the three listings side by
  // side hold at most 40 MiB together, however much a broken ip writes. A
  // family whose listing is cut marks nothing, as one that fails.
  const Context routesCtx = ctx.WithMostOutput(std::size_t{4} << 20);
  stdio::sys::RunTogether({
      [&] {
        listing = Run(ctx, "ip", {"-j", "address", "show"});
        if (!listing.err) entries = readAddressListing(listing.value.Text, held);
        if (listing.err || entries.err) stdio::sys::StopTheOtherSteps();
        listing.value = Captured();
      },
      [&] {
        routes4 = Run(routesCtx, "ip", {"-j", "-4", "route", "show", "default"});
      },
      [&] {
        routes6 = Run(routesCtx, "ip", {"-j", "-6", "route", "show", "default"});
      },
      [&] {
        if (LinkDNS) dns = LinkDNS(ctx);
      },
  });
  if (listing.err) return {{}, cannotRead(listing.err)};
  if (entries.err) return {{}, cannotRead(entries.err)};

  // The lowest metric of the default routes leaving through each device; a
  // family whose listing fails or cannot be read marks nothing. A multipath
  // route leaves through each of its nexthops' devices, with its own metric.
  std::map<std::string, std::int64_t, std::less<>> defaults;
  const auto mark = [&defaults](const std::string& dev, std::int64_t metric) {
    if (dev.empty() || dev == "lo") return;
    const auto [it, added] = defaults.try_emplace(dev, metric);
    if (!added && metric < it->second) it->second = metric;
  };
  for (const stdio::Result<Captured>* family : {&routes4, &routes6}) {
    if (family->err) continue;
    stdio::sys::HeldBytes routesHeld(stdio::sys::ProcessBudget());
    auto [routes, bad] = readRoutes(family->value.Text, routesHeld);
    if (bad) continue;
    for (const RouteEntry& route : routes) {
      mark(route.Dev, route.Metric);
      for (const RouteEntry::Nexthop& nexthop : route.Nexthops) mark(nexthop.Dev, route.Metric);
    }
  }

  LinksAnswer answer;
  answer.Held = std::move(held);
  if (dns.err) answer.DNSNotRead = dns.err.message();

  answer.Links.reserve(entries.value.size());
  for (AddressEntry& entry : entries.value) {
    varrow::Link link;
    link.Name = std::move(entry.Name);
    link.State = std::move(entry.State);
    link.Kind = std::move(entry.Kind);
    for (const auto& address : entry.Addresses) {
      link.Addresses.push_back(address.Local + "/" + std::to_string(address.PrefixLen));
    }
    if (const auto route = defaults.find(link.Name); route != defaults.end()) {
      link.Default = true;
      link.Metric = route->second;
    }
    if (const auto record = dns.value.find(link.Name); record != dns.value.end()) {
      link.DNS = record->second;
    }
    answer.Links.push_back(std::move(link));
  }
  std::stable_partition(answer.Links.begin(), answer.Links.end(),
                        [](const varrow::Link& link) { return link.Default; });
  return {std::move(answer), {}};
}

}  // namespace varrow
