// The split-dns mode of the real program in a world of its own: a private
// mount and network namespace with the fake resolver node on the real socket
// path, in the scenarios of world.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/server.h"
#include "support/temp_dir.h"
#include "support/worlds.h"

namespace {

using meshtest::readFile;
using meshtest::readLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Why this machine cannot make the world, or nothing.
std::string noWorld() {
  if (!meshtest::canRun({"unshare", "--mount", "--net", "--propagation", "private", "true"}) ||
      !std::filesystem::exists("/dev/net/tun")) {
    return "no private mount and network namespace with a tun device here (needs root)";
  }
  return "";
}

// What a scenario left: the adapter's output and exit, the node's requests.
struct Outcome {
  std::string stdoutText;
  std::vector<std::string> logLines;
  std::string status;
  int stopMillis = -1;
  std::vector<std::string> requests;
};

class SplitDnsWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    MESHTEST_REQUIRE_WORLD(noWorld());
    out.emplace();
  }

  // Runs world.sh with the scenario; fails the test when the script fails.
  Outcome run(const std::string& scenario) {
    const meshtest::Ran world =
        meshtest::run({"unshare", "--mount", "--net", "--propagation", "private", WORLD_SCRIPT,
                       scenario, ADAPTER, FAKE_RESOLVER, out->path()});
    Outcome outcome{readFile(*out / "stdout"), readLines(*out / "stderr"),
                    readFile(*out / "status"), -1, readLines(*out / "requests")};
    if (const std::string millis = readFile(*out / "stop_ms"); !millis.empty()) {
      outcome.stopMillis = std::stoi(millis);
    }
    EXPECT_EQ(world.status, 0) << world.err << "the adapter's log:\n" << readFile(*out / "stderr");
    return outcome;
  }

  std::optional<meshtest::TempDir> out;  // made once the world can be had
};

TEST_F(SplitDnsWorld, RoutesWhileTheTunnelIsUpAndEndsOnSigterm) {
  const Outcome world = run("tunnel");
  EXPECT_EQ(world.status, "0\n");
  EXPECT_EQ(world.stdoutText, "");
  EXPECT_THAT(world.logLines,
              ElementsAre("the client's 1 domains go to its 1 servers over its tunnel; the "
                          "resolver's file is put back",
                          "the tunnel went; its 1 domains go to the mesh's resolvers again"));
  ASSERT_FALSE(world.requests.empty());
  EXPECT_EQ(world.requests.front(), R"({"args":null,"verb":"routes"})");
  EXPECT_THAT(world.requests, Contains(R"({"args":{"by":"zelvoclient","domains":["corp.example"],)"
                                       R"("link":"zlkvpn0","servers":["10.8.0.1"],"takes":"w1"},)"
                                       R"("verb":"route"})"));
  EXPECT_THAT(world.requests, Contains(R"({"args":{"link":"zlkvpn0"},"verb":"unroute"})"));
}

// Without capabilities root meets the socket's owner and mode like any
// account: said once, with the cause, and once more when it can connect.
TEST_F(SplitDnsWorld, ASocketItMayNotOpenIsSaidOnceUntilItCanBeReached) {
  const Outcome world = run("forbidden");
  EXPECT_EQ(world.status, "0\n");
  EXPECT_THAT(world.logLines,
              ElementsAre("the machine's resolver does not answer on its socket: connecting to "
                          "/run/node-resolver/verbs.sock: permission denied; nothing is routed "
                          "until it answers",
                          "the machine's resolver can be reached on its socket again"));
}

TEST_F(SplitDnsWorld, ANodesErrorTextOfManyLinesIsOneLogLine) {
  const Outcome world = run("refused");
  EXPECT_THAT(world.logLines,
              ElementsAre("routing the client's domains was refused: no such link\\n<3>a line of "
                          "its own " +
                          std::string(512 - 34, 'y') +
                          "...[cut at 512 bytes]; the write is left to the resolver"));
}

TEST_F(SplitDnsWorld, ASigtermEndsACallInFlightAtOnceWithStatusZero) {
  const Outcome world = run("silent");
  EXPECT_EQ(world.status, "0\n");
  EXPECT_GE(world.stopMillis, 0);
  EXPECT_LT(world.stopMillis, 1000);
  EXPECT_THAT(world.logLines, IsEmpty());
}

// The manual page promises that a write of a log line never ends the adapter.
TEST_F(SplitDnsWorld, ALogReaderThatIsGoneDoesNotEndIt) {
  const Outcome world = run("deaf");
  EXPECT_EQ(world.status, "0\n") << "141 is an end by SIGPIPE";
  EXPECT_EQ(world.stdoutText, "");
}

}  // namespace
