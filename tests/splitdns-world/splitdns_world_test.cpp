// The split-dns mode of the real program in a world of its own: a private
// mount and network namespace with the fake resolver node on the real socket
// path, in the scenarios of world.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string readFile(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

std::string shellWord(const std::string& text) { return "'" + text + "'"; }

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
    if (std::system("unshare --mount --net --propagation private true 2>/dev/null") != 0 ||
        !std::filesystem::exists("/dev/net/tun")) {
      if (std::getenv("CI")) FAIL() << "CI must be able to make a namespace with a tun device";
      GTEST_SKIP() << "no private mount and network namespace with a tun device here (needs root)";
    }
    out = (std::filesystem::temp_directory_path() / "splitdns-world-XXXXXX").string();
    ASSERT_NE(::mkdtemp(out.data()), nullptr);
  }
  void TearDown() override {
    if (!out.empty()) std::filesystem::remove_all(out);
  }

  // Runs world.sh with the scenario; fails the test when the script fails.
  Outcome run(const std::string& scenario) {
    const std::string command =
        "unshare --mount --net --propagation private " + shellWord(WORLD_SCRIPT) + " " + scenario +
        " " + shellWord(ADAPTER) + " " + shellWord(FAKE_RESOLVER) + " " + shellWord(out);
    const int ran = std::system(command.c_str());
    Outcome outcome{readFile(out + "/stdout"), lines(readFile(out + "/stderr")),
                    readFile(out + "/status"), -1, lines(readFile(out + "/requests"))};
    if (const std::string millis = readFile(out + "/stop_ms"); !millis.empty()) {
      outcome.stopMillis = std::stoi(millis);
    }
    EXPECT_EQ(ran, 0) << "the adapter's log:\n" << readFile(out + "/stderr");
    return outcome;
  }

  std::string out;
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

}  // namespace
