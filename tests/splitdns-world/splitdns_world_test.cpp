// The split-dns mode of the real program in a world of its own: a private
// mount and network namespace with the fake resolver node on the real socket
// path and a tun interface that comes and goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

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

TEST(SplitDnsWorld, RoutesWhileTheTunnelIsUpAndEndsOnSigterm) {
  if (std::system("unshare --mount --net --propagation private true 2>/dev/null") != 0 ||
      !std::filesystem::exists("/dev/net/tun")) {
    if (std::getenv("CI")) FAIL() << "CI must be able to make a namespace with a tun device";
    GTEST_SKIP() << "no private mount and network namespace with a tun device here (needs root)";
  }
  std::string out = (std::filesystem::temp_directory_path() / "splitdns-world-XXXXXX").string();
  ASSERT_NE(::mkdtemp(out.data()), nullptr);

  const std::string command = "unshare --mount --net --propagation private " +
                              shellWord(WORLD_SCRIPT) + " " + shellWord(ADAPTER) + " " +
                              shellWord(FAKE_RESOLVER) + " " + shellWord(out);
  const int ran = std::system(command.c_str());
  const std::string stderrText = readFile(out + "/stderr");
  ASSERT_EQ(ran, 0) << "the adapter's log:\n" << stderrText;

  EXPECT_EQ(readFile(out + "/status"), "0\n");
  EXPECT_EQ(readFile(out + "/stdout"), "");
  EXPECT_THAT(lines(stderrText),
              ElementsAre("the client's 1 domains go to its 1 servers over its tunnel; the "
                          "resolver's file is put back",
                          "the tunnel went; its 1 domains go to the mesh's resolvers again"));
  const auto requests = lines(readFile(out + "/requests"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), R"({"args":null,"verb":"routes"})");
  EXPECT_THAT(requests, Contains(R"({"args":{"by":"zelvoclient","domains":["corp.example"],)"
                                 R"("link":"zlkvpn0","servers":["10.8.0.1"],"takes":"w1"},)"
                                 R"("verb":"route"})"));
  EXPECT_THAT(requests, Contains(R"({"args":{"link":"zlkvpn0"},"verb":"unroute"})"));
  std::filesystem::remove_all(out);
}

}  // namespace
