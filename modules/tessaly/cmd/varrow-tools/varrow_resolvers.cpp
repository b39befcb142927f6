// The resolver file report: what the file lists, and who wrote it as far as
// the machine shows.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>

#include "stdio/sys/files.h"
#include "stdio/text.h"
#include "varrow.h"

namespace varrow {

using stdio::Error;
using stdio::sys::OpenRegularFile;
using stdio::sys::RegularFile;

namespace {

// A word that, in a header line or a file name, names the program that wrote
// the resolver file.
struct Sign {
  std::string_view word;
  std::string_view name;
};
// Tried in order, the first match winning.
constexpr auto signs = std::to_array<Sign>({
    {"openzelvovpn", "openzelvovpn"},
    {"zelvo", "ZelvoClient"},
    {"tessaly", "Tessaly"},
    {"systemd-resolved", "systemd-resolved"},
    {"resolvconf", "resolvconf"},
    {"dhcpcd", "dhcpcd"},
    {"dhclient", "dhclient"},
    {"netconfig", "netconfig"},
    {"openvpn", "OpenVPN"},
    {"openconnect", "OpenConnect"},
    {"vpnc", "vpnc"},
    {"tailscale", "Tailscale"},
    {"connman", "ConnMan"},
});

// A process name of a program that writes resolver files while it runs.
struct KnownWriter {
  std::string_view comm;
  std::string_view name;
};
// Tried in order, the first running one winning.
constexpr auto writers = std::to_array<KnownWriter>({
    {"zelvovpn", "ZelvoClient"},
    {"zelvoclient", "ZelvoClient"},
    {"zlksched", "ZelvoClient"},
    {"openzelvovpn", "openzelvovpn"},
    {"openvpn", "OpenVPN"},
    {"openconnect", "OpenConnect"},
    {"vpnc", "vpnc"},
    {"charon", "strongSwan"},
    {"tailscaled", "Tailscale"},
    {"dhclient", "dhclient"},
    {"resolvconf", "resolvconf"},
});

constexpr std::string_view meshHeader = "# Managed by the mesh";

// The sign whose word text (lower-cased) holds, or none.
const Sign* signIn(std::string_view text) {
  const std::string lowered = stdio::text::LowerASCII(text);
  for (const Sign& sign : signs) {
    if (lowered.find(sign.word) != std::string::npos) return &sign;
  }
  return nullptr;
}

std::string readLink(const std::string& path) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Whether the regular file fd begins with the mesh's header; none when it
// cannot be read. Reads only as far as the header needs, past any leading
// white space, but no further than a resolver file may be long: a file with
// more white space before its first word is none that the mesh wrote.
std::optional<bool> regularFileBeginsWithMeshHeader(int fd) {
  std::string start;
  std::size_t read = 0;
  char buffer[4096];
  while (start.size() < meshHeader.size() && read < mostResolverFile) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    read += static_cast<std::size_t>(n);
    start.append(buffer, static_cast<std::size_t>(n));
    // Only what follows the leading white space is kept; a white-space
    // character cut by the end of a read is dropped once it is whole.
    start.erase(0, start.size() - stdio::text::TrimLeftSpace(start).size());
  }
  return beginsWithMeshHeader(start);
}

// The files whose names begin with the resolver file's, in byte order of
// their names. Only regular files are opened: a FIFO or a device of such a
// name is listed with its time but never read, so it cannot stall the report.
std::vector<BesideFile> besideFiles(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dirPrefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(dirPrefix.size());
  std::vector<std::string> names = stdio::sys::ListNames(dirPrefix.empty() ? "." : dirPrefix);
  std::erase_if(names, [&name](const std::string& entryName) {
    return !entryName.starts_with(name) || entryName == name;
  });

  std::vector<BesideFile> beside;
  for (const std::string& entryName : names) {
    BesideFile file{dirPrefix + entryName, std::nullopt, false};
    struct stat status {};
    if (::stat(file.Path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    file.Changed = status.st_mtim;
    if (S_ISREG(status.st_mode)) {
      // Checked again on the open descriptor: the name may have been replaced.
      const RegularFile opened = OpenRegularFile(file.Path);
      if (opened.fd) file.Mesh = regularFileBeginsWithMeshHeader(opened.fd.get()).value_or(false);
    }
    beside.push_back(std::move(file));
  }
  return beside;
}

nlohmann::ordered_json timeJSON(const std::optional<timespec>& time) { return formatTime(time); }

}  // namespace

bool beginsWithMeshHeader(std::string_view text) {
  return stdio::text::TrimSpace(text).starts_with(meshHeader);
}

void parseResolvConf(std::string_view text, Resolvers& report) {
  bool recorded = false;
  while (true) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    const std::string_view trimmed = stdio::text::TrimSpace(line);
    if (trimmed.starts_with('#') || trimmed.starts_with(';')) {
      if (!recorded) report.Header.emplace_back(trimmed);
    } else if (const auto words = stdio::text::Fields(trimmed); words.size() >= 2) {
      if (words[0] == "nameserver") {
        report.Nameservers.emplace_back(words[1]);
        recorded = true;
      } else if (words[0] == "search" || words[0] == "domain") {
        report.Search.insert(report.Search.end(), words.begin() + 1, words.end());
        recorded = true;
      } else if (words[0] == "options") {
        report.Options.insert(report.Options.end(), words.begin() + 1, words.end());
        recorded = true;
      }
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

std::string writerOfLink(std::string_view target) {
  const std::string lowered = stdio::text::LowerASCII(target);
  if (lowered.find("systemd/resolve") != std::string::npos) return "systemd-resolved";
  if (lowered.find("resolvconf") != std::string::npos) return "resolvconf";
  if (lowered.find("tessaly") != std::string::npos) return "Tessaly";
  return {};
}

std::string ownerOf(const struct stat& status) {
  // getpwuid_r: both tools may look owners up at the same time.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_name && *found->pw_name) return found->pw_name;
  return std::to_string(status.st_uid);
}

std::string formatTime(const std::optional<timespec>& time) {
  static constexpr const char* zeroTime = "0001-01-01T00:00:00Z";
  if (!time) return zeroTime;
  const time_t seconds = time->tv_sec;
  tm utc{};
  if (!::gmtime_r(&seconds, &utc)) return zeroTime;
  char text[80];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  if (time->tv_nsec > 0 && time->tv_nsec < 1000000000) {
    std::snprintf(text, sizeof text, ".%09ld", static_cast<long>(time->tv_nsec));
    std::string_view fraction = text;
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  return out + "Z";
}

void to_json(nlohmann::ordered_json& j, const BesideFile& file) {
  j = nlohmann::ordered_json::object();
  j["path"] = file.Path;
  j["changed"] = timeJSON(file.Changed);
  if (file.Mesh) j["mesh"] = true;
}

void to_json(nlohmann::ordered_json& j, const Resolvers& report) {
  j = nlohmann::ordered_json::object();
  j["path"] = report.Path;
  if (!report.Link.empty()) j["link"] = report.Link;
  j["nameservers"] = report.Nameservers;
  if (!report.Search.empty()) j["search"] = report.Search;
  if (!report.Options.empty()) j["options"] = report.Options;
  if (!report.Header.empty()) j["header"] = report.Header;
  j["written_by_the_mesh"] = report.WrittenByTheMesh;
  j["changed"] = timeJSON(report.Changed);
  if (!report.Owner.empty()) j["owner"] = report.Owner;
  if (!report.Writer.empty()) j["writer"] = report.Writer;
  if (!report.Why.empty()) j["why"] = report.Why;
  if (!report.Beside.empty()) j["beside"] = report.Beside;
}

WriterGuess Machine::writerOf(const Resolvers& report) const {
  for (const std::string& line : report.Header) {
    if (const Sign* sign = signIn(line)) {
      return {std::string(sign->name), "its own header names " + std::string(sign->name)};
    }
  }
  for (const BesideFile& file : report.Beside) {
    const std::string_view name = std::string_view(file.Path).substr(file.Path.rfind('/') + 1);
    if (const Sign* sign = signIn(name)) {
      return {std::string(sign->name), "it left " + file.Path + " beside it"};
    }
  }
  if (Running) {
    std::set<std::string, std::less<>> names;
    for (const std::string& name : Running()) names.insert(stdio::text::LowerASCII(name));
    for (const KnownWriter& writer : writers) {
      if (names.contains(writer.comm)) {
        return {std::string(writer.name) + "?", std::string(writer.comm) + " is running"};
      }
    }
  }
  return {"", "no program it could be is known"};
}

stdio::Result<Resolvers> Machine::ReadResolvers() const {
  const auto cannotRead = [](const Error& cause) {
    return Error::Wrap("the resolver file cannot be read", cause);
  };
  const auto failed = [&](int error) {
    return cannotRead(Error::New(ResolvPath + ": " + stdio::sys::SystemError(error)));
  };
  const auto tooLarge = [&](const std::string& size) {
    return cannotRead(Error::New(ResolvPath + size + " the " + std::to_string(mostResolverFile) +
                                 " bytes (" + std::to_string(mostResolverFile >> 20) +
                                 " MiB) that are read of a resolver file"));
  };

  Resolvers report;
  report.Path = ResolvPath;
  struct stat linkStatus {};
  if (::lstat(ResolvPath.c_str(), &linkStatus) != 0) return {{}, failed(errno)};
  const bool isLink = S_ISLNK(linkStatus.st_mode);
  if (isLink) {
    report.Link = readLink(ResolvPath);
    report.Writer = writerOfLink(report.Link);
    report.Why = "it is a link to " + report.Link;
  }

  // Opened without waiting and checked before it is read: a FIFO in the
  // file's place would hold the read forever, and a device may never end.
  const RegularFile file = OpenRegularFile(ResolvPath);
  if (file.error == stdio::sys::notRegularFile) {
    return {{}, cannotRead(Error::New(ResolvPath + " is not a regular file"))};
  }
  if (file.error != 0) return {{}, failed(file.error)};
  const struct stat& status = file.status;
  if (static_cast<std::uintmax_t>(status.st_size) > mostResolverFile) {
    return {{}, tooLarge(" is " + std::to_string(status.st_size) + " bytes long, more than")};
  }
  // One byte beyond the limit tells a file whose status gave no size, or
  // that grew meanwhile.
  // Its bytes are held under the process's memory budget while it is read,
  // and what the report builds from them until the answer has been written.
  stdio::sys::HeldRead read =
      stdio::sys::ReadHeld(file.fd.get(), mostResolverFile + 1, stdio::sys::ProcessBudget());
  if (!read.refused.empty()) return {{}, cannotRead(Error::New(ResolvPath + ": " + read.refused))};
  if (read.error) return {{}, failed(read.error)};
  const std::string& text = read.bytes;
  if (text.size() > mostResolverFile) {
    return {{}, tooLarge(" holds more than")};
  }
  if (const std::size_t cost = text.size() * resolverReportCost; !read.held.GrowTo(cost)) {
    return {
        {},
        cannotRead(Error::New(ResolvPath + ": " +
                              stdio::sys::ProcessBudget().RefusalText(cost - read.held.Size())))};
  }
  report.Changed = status.st_mtim;
  report.Owner = ownerOf(status);

  report.Held = std::move(read.held);
  parseResolvConf(text, report);
  report.WrittenByTheMesh = !isLink && beginsWithMeshHeader(text);
  report.Beside = besideFiles(ResolvPath);
  if (!report.WrittenByTheMesh && report.Writer.empty()) {
    auto [writer, why] = writerOf(report);
    report.Writer = std::move(writer);
    report.Why = std::move(why);
  }
  return {std::move(report), {}};
}

}  // namespace varrow
