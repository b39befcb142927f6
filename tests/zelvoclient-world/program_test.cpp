// The command line of zelvoclient-tools and the tool table it serves, from
// outside the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server.h"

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

}  // namespace
