// The command line of zelvoclient-tools and the tool table it serves, from
// outside the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/requests.h"
#include "support/server.h"
#include "support/temp_dir.h"

namespace {

using meshtest::Ran;

// Runs the program with the arguments and input, environment cleared but for
// PATH, and collects both outputs.
Ran run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {TOOLS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return meshtest::run(argv, input, {.env = {"PATH=/usr/bin:/bin"}, .envOnly = true});
}

TEST(Program, AnyOtherCommandLineGetsTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"split-dns", "split-dns"}, {"split-dns", "--verbose"}, {""}}) {
    const Ran r = run(args, "");
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, "usage: zelvoclient-tools [split-dns]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, ListsTheThreeToolsInOrder) {
  const Ran r = run({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      R"j({"id":1,"jsonrpc":"2.0","result":{"tools":[)j"
      R"j({"description":"The VPN client: the installed version and whether it came from outside the official repositories, the vendor's service (active, enabled), whether the tray and its launcher run (pid, since, scope or unit), what starts the tray at login, and whether a tunnel is up (a count; never a name, an address, a gateway or a profile). (r)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_status"},)j"
      R"j({"description":"End the tray and its launcher (asked first, then forced after 5 s) and start the launcher again in the operator's desktop session, under the account's service manager. The tunnel is the service's and is not touched. Needs someone logged in to the desktop. (a)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_restart"},)j"
      R"j({"description":"Check what the module promises and relies on: the package is installed (by hand: it is outside the official repositories); the service runs and is enabled; the tray has exactly one start (the vendor's XDG autostart entry, which the session's dex runs; no window-manager exec); and the tray and its launcher run once in a desktop session. Being connected is not checked. (r)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_check"})j"
      R"j(]}})j"
      "\n");
}

TEST(Program, AFailedReadingEndsWithTheErrorAndStatusOne) {
  const Ran r = run({}, std::string(17 << 20, 'x') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// The server's channel is its descriptors 3 (input) and 4 (output). An
// autostart entry and an i3 configuration linked to either, through
// /proc/self/fd, are no files to read: a check that read them took the host's
// replies out of the output pipe, or the requests queued in the input.
TEST(Program, ConfigurationLinkedToTheChannelIsNotRead) {
  constexpr int calls = 20;
  for (const int fd : {3, 4}) {
    const meshtest::TempDir home;
    const std::string channel = "/proc/self/fd/" + std::to_string(fd);
    std::filesystem::create_directories(home / ".config/autostart");
    std::filesystem::create_directories(home / ".config/i3");
    std::filesystem::create_symlink(channel, home / ".config/autostart/Dozazevev.desktop");
    std::filesystem::create_symlink(channel, home / ".config/i3/config");
    meshtest::Server server(
        {TOOLS_BINARY},
        {.env = {"PATH=/usr/bin:/bin", "MESH_OPERATOR_HOME=" + home.path()}, .envOnly = true});
    // The input stays open until every reply is read, so that descriptor 3
    // is the channel's for every call.
    meshtest::BackgroundSend send(
        server, meshtest::linesOf(meshtest::toolCallsInTurn({"zelvoclient_check"}, calls, 1)));
    std::set<long> answered;
    for (int i = 0; i < calls; ++i) {
      const std::string line = server.readLine();
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << channel << ": " << line;
      answered.insert(reply.value("id", -1L));
      const auto [answer, isError] = meshtest::toolResult(line);
      EXPECT_FALSE(isError) << answer;
      EXPECT_NE(answer.find("the tray does not start with the session (the entry has no Exec)"),
                std::string::npos)
          << channel << ": " << answer;
    }
    send.finish();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls)) << channel;
  }
}

}  // namespace
