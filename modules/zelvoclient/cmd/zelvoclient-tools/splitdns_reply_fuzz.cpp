// The node's replies through whole adapter steps. The first byte says at
// which of the four ticks the tunnel zlkvpn0 is there and up (bit i for tick
// i); every further line is the reply line to the next call, read as the verb
// client reads it, and a line "!" (or the end of the lines) is a node that
// cannot be connected to. Any replies make steps without a crash, requests the
// node can read, and log lines that are each one line of printable text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "splitdns.h"

namespace {

using namespace zelvoclient;

// Two interface directories for the whole run: one holding zlkvpn0, up, and
// one holding nothing.
struct NetDirs {
  std::string root, up, none;
};

const NetDirs& netDirs() {
  static const NetDirs* dirs = [] {
    std::string root = (std::filesystem::temp_directory_path() / "splitdns-fuzz-XXXXXX").string();
    if (!::mkdtemp(root.data())) std::abort();
    auto* made = new NetDirs{root, root + "/up", root + "/none"};
    std::filesystem::create_directories(made->up + "/zlkvpn0");
    std::filesystem::create_directories(made->none);
    std::ofstream(made->up + "/zlkvpn0/flags") << "0x1003\n";
    std::atexit([] { std::filesystem::remove_all(netDirs().root); });
    return made;
  }();
  return *dirs;
}

std::vector<std::string_view> replyLines(std::string_view text) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    found.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return found;
}

// One line of printable text: escapes and the cut keep every byte of a log
// line at 0x20 or above (but DEL) and its length bounded.
void checkLogLine(const std::string& line) {
  if (line.empty() || line.size() > 4 * loggedTextLimit + 256) std::abort();
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned tunnelAt = data[0];
  const auto replies =
      replyLines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  std::size_t next = 0;
  Adapter adapter;
  adapter.Call = [&](const std::string& verb,
                     const nlohmann::json& args) -> stdio::Result<std::string> {
    const std::string request = resolverRequest(verb, args);
    if (request.find('\n') != std::string::npos) std::abort();
    if (next >= replies.size() || replies[next] == "!") {
      ++next;
      return {{},
              stdio::Error::Worded("the machine's resolver does not answer on its socket: "
                                   "connecting to the fuzzed node: connection refused",
                                   ErrNoConnection)};
    }
    return readResolverReply(replies[next++]);
  };
  Clock::time_point now{};
  adapter.Now = [&] { return now; };
  adapter.Log = [](Priority, const std::string& line) { checkLogLine(line); };
  for (unsigned tick = 0; tick < 4; ++tick) {
    adapter.NetDir = (tunnelAt >> tick) & 1 ? netDirs().up : netDirs().none;
    adapter.Tick();
    // Past half the tunnel's wait and most of a check's period at each tick.
    now += tunnelWait / 2 + std::chrono::seconds(1);
  }
  return 0;
}
