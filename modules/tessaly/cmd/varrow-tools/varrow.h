// varrow-tools' access to the machine, and its two reports: every network
// link with its addresses, default routes and the network manager's DNS, and
// the resolver file with the evidence of who wrote it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager.h"
#include "stdio/error.h"
#include "stdio/json.h"
#include "stdio/sys/budget.h"
#include "stdio/toolserver.h"

namespace varrow {

// The most of a command's standard output that is kept: a command that
// writes more is ended and its call fails.
inline constexpr std::size_t mostCommandOutput = std::size_t{32} << 20;

// The bounds of one call: the moment by which its commands must be done, if
// there is one. Copied freely; nothing in it changes.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // The most of a command's standard output that is kept in this context.
  std::size_t MostOutput = mostCommandOutput;

  // A context that ends after timeout at the latest, earlier when this one
  // ends earlier.
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  // A context whose commands keep at most bytes of their standard output.
  Context WithMostOutput(std::size_t bytes) const;
};

// A command's standard output, with the bytes it holds under the process's
// memory budget for as long as it is kept.
struct Captured {
  std::string Text;
  stdio::sys::HeldBytes Held = {};
};

// Runs one outside command; its standard output, or an operator-worded error.
using Runner = std::function<stdio::Result<Captured>(const Context& ctx, const std::string& name,
                                                     const std::vector<std::string>& args)>;

// One link of the link report.
struct Link {
  std::string Name;
  std::string State;
  std::string Kind;
  std::vector<std::string> Addresses;
  bool Default = false;
  std::optional<std::int64_t> Metric;  // present exactly when Default
  std::optional<LinkDNS> DNS;
};
void to_json(nlohmann::ordered_json& j, const Link& link);

// The links answer: written as a map, so "dns_not_read" precedes "links".
struct LinksAnswer {
  std::optional<std::string> DNSNotRead;  // the network manager reader's error
  std::vector<Link> Links;
  // What the answer holds under the process's memory budget, until it has
  // been written as JSON.
  stdio::sys::HeldBytes Held = {};
};

// The longest answer a tool can give: a reply line holds at most 16 MiB less
// a byte, its envelope and escapes included.
inline constexpr std::size_t longestAnswer = 16777215;
void to_json(nlohmann::ordered_json& j, const LinksAnswer& answer);

// One file beside the resolver file.
struct BesideFile {
  std::string Path;
  std::optional<timespec> Changed;
  bool Mesh = false;
};
void to_json(nlohmann::ordered_json& j, const BesideFile& file);

// The resolver file report.
struct Resolvers {
  std::string Path;
  std::string Link;
  std::vector<std::string> Nameservers;
  std::vector<std::string> Search;
  std::vector<std::string> Options;
  std::vector<std::string> Header;
  bool WrittenByTheMesh = false;
  std::optional<timespec> Changed;
  std::string Owner;
  std::string Writer;
  std::string Why;
  std::vector<BesideFile> Beside;
  // What the report holds under the process's memory budget, until it has
  // been written as JSON.
  stdio::sys::HeldBytes Held = {};
};
void to_json(nlohmann::ordered_json& j, const Resolvers& report);

// The writer named by evidence, and the evidence in words.
struct WriterGuess {
  std::string Writer;
  std::string Why;
};

// The most of a resolver file that is read. A resolver file names a few
// servers, search domains and options; a larger one is not read at all, so
// that an odd file can cost neither the server's memory nor a huge answer.
inline constexpr std::size_t mostResolverFile = std::size_t{1} << 20;
// What a report and its answer build from each byte of the file at most: its
// lists, their JSON and the answer's text come to about seven times the file.
inline constexpr std::size_t resolverReportCost = 8;

// What varrow-tools knows of the machine and how it reaches it. Built once,
// never changed afterwards, copied into each tool function.
struct Machine {
  std::string ResolvPath;
  Runner Run;                                                    // must be set for Links
  std::function<std::vector<std::string>()> Running;             // absent: nothing runs
  std::function<stdio::Result<DNSMap>(const Context&)> LinkDNS;  // absent: no DNS

  stdio::Result<LinksAnswer> Links(const Context& ctx) const;
  stdio::Result<Resolvers> ReadResolvers() const;
  WriterGuess writerOf(const Resolvers& report) const;
};

// Runs name with args: found on PATH, no shell, the environment unchanged,
// standard input the null device, within 10 s of now or the context's end.
// Its standard output when it exits 0, else an error in the operator's words.
// Its output and error output are held under the process's memory budget
// while they are read; a command whose output finds no room is ended, and
// the error names the budget.
stdio::Result<Captured> execRunner(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& args);

// The names of the running processes, each once, in ascending byte order.
std::vector<std::string> running();
// The same for the process table mounted at proc.
std::vector<std::string> runningIn(const std::string& proc);

// One entry of `ip -j address show`, as far as the report reads it.
struct AddressEntry {
  struct Address {
    std::string Local;
    std::int64_t PrefixLen = 0;
  };
  std::string Name;
  std::string State;
  std::string Kind;
  std::vector<Address> Addresses;
};
bool from_json(std::string_view j, AddressEntry::Address& address, stdio::JSONPath& path);
bool from_json(std::string_view j, AddressEntry& entry, stdio::JSONPath& path);

// One entry of `ip -j route show default`: the device it leaves through, or
// for a multipath route (nexthops given one by one or as a nexthop group) the
// device of each nexthop, which ip lists under "nexthops" instead.
struct RouteEntry {
  struct Nexthop {
    std::string Dev;
  };
  std::string Dev;
  std::vector<Nexthop> Nexthops;
  std::int64_t Metric = 0;
};
bool from_json(std::string_view j, RouteEntry::Nexthop& nexthop, stdio::JSONPath& path);
bool from_json(std::string_view j, RouteEntry& entry, stdio::JSONPath& path);

// ip's JSON listings; an error when the text is not an array of entries of
// the expected kinds. The entries and what is built from them hold their
// bytes in held, under its budget, as they are read: an error naming the
// budget when they find no room.
stdio::Result<std::vector<AddressEntry>> readAddresses(std::string_view text,
                                                       stdio::sys::HeldBytes& held);
stdio::Result<std::vector<RouteEntry>> readRoutes(std::string_view text,
                                                  stdio::sys::HeldBytes& held);
// The same, held under the process's budget only while they are read.
stdio::Result<std::vector<AddressEntry>> readAddresses(std::string_view text);
stdio::Result<std::vector<RouteEntry>> readRoutes(std::string_view text);

// Fills the resolvers, search domains, options and header of report from the
// resolver file's text.
void parseResolvConf(std::string_view text, Resolvers& report);

// Whether text, trimmed, begins with the mesh's header.
bool beginsWithMeshHeader(std::string_view text);

// The writer that a symbolic link's target names, or empty.
std::string writerOfLink(std::string_view target);

// The owner's login name, or the id in decimal when the user database has none.
std::string ownerOf(const struct stat& status);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped; the
// zero time when absent.
std::string formatTime(const std::optional<timespec>& time);

// The two tools, each holding its own copy of machine.
std::vector<stdio::Tool> tools(const Machine& machine);

}  // namespace varrow
