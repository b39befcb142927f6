// The link report: ip's address and default-route listings, and the network
// manager's DNS per link.
#include <algorithm>
#include <limits>
#include <map>

#include "varrow.h"

namespace varrow {

using stdio::Error;
using json = nlohmann::json;

namespace {

// Invalid UTF-8 read as U+FFFD, so that an interface name with a stray byte
// does not make the whole listing unreadable.
std::string scrubUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Reads the members of one entry of an ip listing; a member that is absent
// or null leaves its field as it is, one of another kind is an error.
class EntryReader {
 public:
  EntryReader(const json& entry, std::string_view listing, std::size_t index)
      : entry_(entry), listing_(listing), index_(index) {}

  Error text(const char* key, std::string& field) const {
    const json* value = member(key);
    if (!value) return {};
    if (!value->is_string()) return wrongKind(key, "a text");
    field = value->get<std::string>();
    return {};
  }

  Error integer(const char* key, std::int64_t& field) const {
    const json* value = member(key);
    if (!value) return {};
    if (value->is_number_integer() && !value->is_number_unsigned()) {
      field = value->get<std::int64_t>();
      return {};
    }
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      field = static_cast<std::int64_t>(value->get<std::uint64_t>());
      return {};
    }
    return wrongKind(key, "an integer");
  }

  // The member as a list of objects, or an error.
  stdio::Result<std::vector<EntryReader>> objects(const char* key) const {
    const json* value = member(key);
    if (!value) return {};
    if (!value->is_array()) return {{}, wrongKind(key, "a list")};
    std::vector<EntryReader> readers;
    for (const json& element : *value) {
      if (!element.is_object()) return {{}, wrongKind(key, "a list of objects")};
      readers.emplace_back(element, listing_, index_);
    }
    return {std::move(readers), {}};
  }

 private:
  const json* member(const char* key) const {
    const auto it = entry_.find(key);
    return it == entry_.end() || it->is_null() ? nullptr : &*it;
  }

  Error wrongKind(const char* key, const char* kind) const {
    // Built by appending only: GCC 12 at -O2 and above takes a literal put in
    // front of a temporary string for an overlapping copy (-Wrestrict).
    return Error::New(std::string("\"") + key + "\" of entry " + std::to_string(index_ + 1) +
                      " of " + std::string(listing_) + " is not " + kind);
  }

  const json& entry_;
  std::string_view listing_;
  std::size_t index_;
};

// Reads text as a JSON array of objects and each with read.
template <class Entry, class Read>
stdio::Result<std::vector<Entry>> readListing(std::string_view text, std::string_view listing,
                                              Read read) {
  const json parsed = json::parse(scrubUTF8(text), nullptr, false);
  if (parsed.is_discarded()) {
    return {{}, Error::New(std::string(listing) + " is not valid JSON")};
  }
  if (!parsed.is_array()) return {{}, Error::New(std::string(listing) + " is not a JSON array")};
  std::vector<Entry> entries;
  entries.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].is_object()) {
      return {{},
              Error::New("entry " + std::to_string(i + 1) + " of " + std::string(listing) +
                         " is not an object")};
    }
    Entry entry;
    if (Error err = read(EntryReader(parsed[i], listing, i), entry)) return {{}, err};
    entries.push_back(std::move(entry));
  }
  return {std::move(entries), {}};
}

}  // namespace

stdio::Result<std::vector<AddressEntry>> readAddresses(std::string_view text) {
  return readListing<AddressEntry>(text, "ip's address listing",
                                   [](const EntryReader& in, AddressEntry& entry) {
                                     if (Error err = in.text("ifname", entry.Name)) return err;
                                     if (Error err = in.text("operstate", entry.State)) return err;
                                     if (Error err = in.text("link_type", entry.Kind)) return err;
                                     auto [infos, err] = in.objects("addr_info");
                                     if (err) return err;
                                     for (const EntryReader& info : infos) {
                                       AddressEntry::Address address;
                                       if (Error e = info.text("local", address.Local)) return e;
                                       if (Error e = info.integer("prefixlen", address.PrefixLen))
                                         return e;
                                       entry.Addresses.push_back(std::move(address));
                                     }
                                     return Error();
                                   });
}

stdio::Result<std::vector<RouteEntry>> readRoutes(std::string_view text) {
  return readListing<RouteEntry>(text, "ip's route listing",
                                 [](const EntryReader& in, RouteEntry& entry) {
                                   if (Error err = in.text("dev", entry.Dev)) return err;
                                   if (Error err = in.integer("metric", entry.Metric)) return err;
                                   auto [nexthops, err] = in.objects("nexthops");
                                   if (err) return err;
                                   for (const EntryReader& nexthop : nexthops) {
                                     std::string dev;
                                     if (Error e = nexthop.text("dev", dev)) return e;
                                     entry.NexthopDevs.push_back(std::move(dev));
                                   }
                                   return Error();
                                 });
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
    return Error::Wrap("the links cannot be read: " + cause.message(), cause);
  };
  if (!Run) return {{}, cannotRead(Error::New("no command runner is set"))};
  auto [listing, runErr] = Run(ctx, "ip", {"-j", "address", "show"});
  if (runErr) return {{}, cannotRead(runErr)};
  auto [entries, readErr] = readAddresses(listing);
  if (readErr) return {{}, cannotRead(readErr)};

  // The lowest metric of the default routes leaving through each device; a
  // family whose listing fails or cannot be read marks nothing. A multipath
  // route leaves through each of its nexthops' devices, with its own metric.
  std::map<std::string, std::int64_t, std::less<>> defaults;
  const auto mark = [&defaults](const std::string& dev, std::int64_t metric) {
    if (dev.empty() || dev == "lo") return;
    const auto [it, added] = defaults.try_emplace(dev, metric);
    if (!added && metric < it->second) it->second = metric;
  };
  for (const char* family : {"-4", "-6"}) {
    auto [output, err] = Run(ctx, "ip", {"-j", family, "route", "show", "default"});
    if (err) continue;
    auto [routes, bad] = readRoutes(output);
    if (bad) continue;
    for (const RouteEntry& route : routes) {
      mark(route.Dev, route.Metric);
      for (const std::string& dev : route.NexthopDevs) mark(dev, route.Metric);
    }
  }

  LinksAnswer answer;
  DNSMap dns;
  if (LinkDNS) {
    auto [devices, err] = LinkDNS(ctx);
    if (err) answer.DNSNotRead = err.message();
    dns = std::move(devices);
  }

  answer.Links.reserve(entries.size());
  for (AddressEntry& entry : entries) {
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
    if (const auto record = dns.find(link.Name); record != dns.end()) link.DNS = record->second;
    answer.Links.push_back(std::move(link));
  }
  std::stable_partition(answer.Links.begin(), answer.Links.end(),
                        [](const varrow::Link& link) { return link.Default; });
  return {std::move(answer), {}};
}

}  // namespace varrow
