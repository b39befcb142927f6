// varrow-tools end to end: the program started as the mesh host starts it,
// spoken to over its standard input and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/requests.h"
#include "support/sanitizers.h"
#include "support/server.h"
#include "support/temp_dir.h"
#include "support/worlds.h"

namespace {

using json = nlohmann::json;
using meshtest::readFile;
using meshtest::Server;
using meshtest::TempDir;
using meshtest::ToolResult;
using meshtest::writeScript;

// A call of tool as the host makes it, with arguments the tools ignore.
ToolResult call(Server& session, const std::string& tool, long id = 1) {
  return session.call(tool, id, {{"ignored", true}});
}

// Why this machine cannot make the namespace world that unshare makes, or
// nothing.
std::string noWorld(std::vector<std::string> unshare) {
  unshare.insert(unshare.end(), {"--", "true"});
  if (meshtest::canRun(unshare)) return "";
  return "this machine cannot make a namespace world (needs root and unshare)";
}

#define REQUIRE_WORLD(...) MESHTEST_REQUIRE_WORLD(noWorld({__VA_ARGS__}))

// Links of a private network: a veth pair, a bridge and a tun link, IPv4 and
// IPv6 default routes with different metrics on one link, one without a
// metric on another, and one on lo that does not count.
const char* networkWorld = R"(set -e
ip link set lo up
ip link add v0 address 02:00:00:00:00:01 type veth peer name v1 address 02:00:00:00:00:02
ip link add br0 address 02:00:00:00:00:03 type bridge
ip tuntap add dev tun0 mode tun
for link in v0 v1 br0 tun0; do ip link set "$link" addrgenmode none; done
ip addr add 10.9.0.2/24 dev v0
ip -6 addr add fd00:9::2/64 dev v0 nodad
ip link set v0 up
ip link set v1 up
ip route add default via 10.9.0.1 dev v0 metric 600
ip -6 route add default via fd00:9::1 dev v0 metric 1024
ip addr add 10.8.0.2/32 dev tun0
ip link set tun0 up
ip route add default dev tun0
ip -6 route add default dev lo metric 1
exec "$0"
)";

const std::string worldLinks =
    R"({"name":"lo","state":"UNKNOWN","kind":"loopback","addresses":["127.0.0.1/8","::1/128"]},)"
    R"({"name":"v1","state":"UP","kind":"ether"},)"
    R"({"name":"br0","state":"DOWN","kind":"ether"}]})";

TEST(VarrowLinks, RealIpInAPrivateNetworkWithTheManagersDNS) {
  REQUIRE_WORLD("unshare", "-n");
  TempDir dir;
  writeScript(dir / "bin/tscli",
              "printf '%s\\n' \"$@\" > " + dir / "args" + "\n" +
                  "cat <<'END'\n"
                  "GENERAL.DEVICE:v0\nGENERAL.STATE:100 (connected)\nIP4.DNS[1]:10.9.0.1\n"
                  "IP6.DNS[1]:fd00:9::1\nIP4.DOMAIN[1]:lab.example\n"
                  "GENERAL.DEVICE:tun0\nGENERAL.STATE:100 (connected (externally))\n"
                  "IP4.DOMAIN[1]:~corp.example\n"
                  "GENERAL.DEVICE:br0\nGENERAL.STATE:10 (unmanaged)\n"
                  "END\n");
  Server session({"unshare", "-n", "--", "sh", "-c", networkWorld, VARROW_TOOLS},
                 {.env = {"PATH=" + dir / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  const auto [text, isError] = call(session, "node-varrow.links");
  EXPECT_FALSE(isError);
  EXPECT_EQ(
      text,
      R"j({"links":[)j"
      R"j({"name":"v0","state":"UP","kind":"ether","addresses":["10.9.0.2/24","fd00:9::2/64"],)j"
      R"j("default_route":true,"metric":600,"dns":{"servers":["10.9.0.1","fd00:9::1"],)j"
      R"j("domains":["lab.example"],"manager":"Tessaly","state":"100 (connected)"}},)j"
      R"j({"name":"tun0","state":"DOWN","kind":"none","addresses":["10.8.0.2/32"],)j"
      R"j("default_route":true,"metric":0,"dns":{"domains":["~corp.example"],)j"
      R"j("manager":"Tessaly","state":"100 (connected (externally))"}},)j" +
          worldLinks);
  EXPECT_EQ(readFile(dir / "args"),
            "-t\n-f\nGENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN\n"
            "device\nshow\n");
  EXPECT_EQ(session.wait(), 0);
}

TEST(VarrowLinks, WithoutTheManagersToolEveryLinkIsStillReported) {
  REQUIRE_WORLD("unshare", "-n");
  Server session({"unshare", "-n", "--", "sh", "-c", networkWorld, VARROW_TOOLS},
                 {.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
  const auto [text, isError] = call(session, "node-varrow.links");
  EXPECT_FALSE(isError);
  EXPECT_EQ(
      text,
      R"({"dns_not_read":"tscli cannot be started: it is not found on PATH","links":[)"
      R"({"name":"v0","state":"UP","kind":"ether","addresses":["10.9.0.2/24","fd00:9::2/64"],)"
      R"("default_route":true,"metric":600},)"
      R"({"name":"tun0","state":"DOWN","kind":"none","addresses":["10.8.0.2/32"],)"
      R"("default_route":true,"metric":0},)" +
          worldLinks);
}

// Two veth pairs with an address of each family on a0 and on b0, and the
// default routes that routes adds over them.
std::string twoLinkWorld(const std::string& routes) {
  return "set -e\n"
         "ip link set lo up\n"
         "ip link add a0 type veth peer name a1\n"
         "ip link add b0 type veth peer name b1\n"
         "for link in a0 a1 b0 b1; do\n"
         "  ip link set \"$link\" addrgenmode none\n"
         "  ip link set \"$link\" up\n"
         "done\n"
         "ip addr add 10.1.0.2/24 dev a0\n"
         "ip addr add 10.2.0.2/24 dev b0\n"
         "ip -6 addr add fd00:1::2/64 dev a0 nodad\n"
         "ip -6 addr add fd00:2::2/64 dev b0 nodad\n" +
         routes + "exec \"$0\"\n";
}

// The answer of a two-link world whose default routes leave through a0 and
// b0 with the given lowest metrics.
std::string twoLinkAnswer(int a0Metric, int b0Metric) {
  return R"({"links":[)"
         R"({"name":"a0","state":"UP","kind":"ether","addresses":["10.1.0.2/24","fd00:1::2/64"],)"
         R"("default_route":true,"metric":)" +
         std::to_string(a0Metric) +
         R"(},{"name":"b0","state":"UP","kind":"ether","addresses":["10.2.0.2/24","fd00:2::2/64"],)"
         R"("default_route":true,"metric":)" +
         std::to_string(b0Metric) +
         R"(},{"name":"lo","state":"UNKNOWN","kind":"loopback","addresses":["127.0.0.1/8","::1/128"]},)"
         R"({"name":"a1","state":"UP","kind":"ether"},{"name":"b1","state":"UP","kind":"ether"}]})";
}

TEST(VarrowLinks, ARouteOverSeveralLinksMarksEachOfThem) {
  REQUIRE_WORLD("unshare", "-n");
  TempDir dir;
  writeScript(dir / "bin/tscli", "exit 0\n");
  const struct {
    const char* what;
    std::string routes;
    std::string answer;
  } cases[] = {
      {"a multipath route over both links, and a single one over b0",
       "ip route add default metric 300 nexthop via 10.1.0.1 dev a0 nexthop via 10.2.0.1 dev b0\n"
       "ip -6 route add default via fd00:2::1 dev b0 metric 100\n",
       twoLinkAnswer(300, 100)},
      {"a nexthop group over both links, and a single nexthop object on a0",
       "ip nexthop add id 7 via 10.1.0.1 dev a0\n"
       "ip nexthop add id 8 via 10.2.0.1 dev b0\n"
       "ip nexthop add id 9 group 7/8\n"
       "ip route add default nhid 9 metric 50\n"
       "ip nexthop add id 17 via fd00:1::1 dev a0\n"
       "ip -6 route add default nhid 17 metric 20\n",
       twoLinkAnswer(20, 50)},
  };
  for (const auto& c : cases) {
    Server session({"unshare", "-n", "--", "sh", "-c", twoLinkWorld(c.routes), VARROW_TOOLS},
                   {.env = {"PATH=" + dir / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_EQ(call(session, "node-varrow.links"), std::make_pair(c.answer, false)) << c.what;
    EXPECT_EQ(session.wait(), 0) << c.what << "\n" << session.errors();
  }
}

TEST(VarrowLinks, AnIpThatFailsEndsTheCallNotTheSession) {
  TempDir dir;
  writeScript(dir / "bin/ip",
              "case \"$*\" in\n"
              "  '-j address show') printf '[{\"ifname\":\"eth0\",' ;;\n"
              "  *) echo 'Error: the route table is gone.' >&2; exit 2 ;;\n"
              "esac\n");
  writeScript(dir / "bin/tscli", "exit 0\n");
  Server session({VARROW_TOOLS}, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
  EXPECT_EQ(
      call(session, "node-varrow.links"),
      std::make_pair(
          std::string("the links cannot be read: ip's address listing is not valid JSON"), true));
  writeScript(dir / "bin/ip",
              "echo '  Cannot open netlink socket: Operation not permitted ' >&2\nexit 1\n");
  EXPECT_EQ(
      call(session, "node-varrow.links", 2),
      std::make_pair(
          std::string(
              "the links cannot be read: ip: Cannot open netlink socket: Operation not permitted"),
          true));
  EXPECT_EQ(session.wait(), 0);
}

// An ip that writes without end is ended at the limit of its output: the
// call fails in the operator's words, soon, and the server's memory stays
// bounded.
TEST(VarrowLinks, AnIpThatWritesWithoutEndIsEnded) {
  TempDir dir;
  writeScript(dir / "bin/ip", "exec yes '[{\"ifname\":\"eth0\",\"operstate\":\"UP\"},'\n");
  writeScript(dir / "bin/tscli", "exit 0\n");
  Server session({VARROW_TOOLS}, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(session, "node-varrow.links"),
            std::make_pair(std::string("the links cannot be read: ip wrote more than 32 MiB on its "
                                       "standard output and was ended"),
                           true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  if (meshtest::memoryIsMeasured) {
    EXPECT_LT(session.peakResidentKiB() * 1024, 64L << 20);
  }
  EXPECT_EQ(session.wait(), 0);
}

// ip's listings are read entry by entry, each checked as it comes: an
// address listing of numbers just under the 32 MiB read of ip is refused at
// its first entry (read whole it took 2.2 GiB and 8-11 s). The server runs
// with a bounded address space, so that a regression fails here.
TEST(VarrowLinks, AListingOfNumbersIsRefusedAtItsFirstEntry) {
  TempDir dir;
  std::string numbers = "[0";
  while (numbers.size() < (std::size_t{32} << 20) - 2) numbers += ",0";
  numbers += "]";
  meshtest::writeFile(dir / "numbers", numbers);
  writeScript(dir / "bin/ip",
              "case \"$*\" in\n"
              "  '-j address show') exec cat " +
                  dir / "numbers" +
                  " ;;\n"
                  "  *) echo '[]' ;;\n"
                  "esac\n");
  writeScript(dir / "bin/tscli", "exit 0\n");
  std::vector<std::string> argv = {VARROW_TOOLS};
  if (meshtest::memoryIsMeasured) argv.insert(argv.begin(), {"prlimit", "--as=1073741824", "--"});
  Server session(argv, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
  EXPECT_EQ(call(session, "node-varrow.links"),
            std::make_pair(std::string("the links cannot be read: entry 1 of ip's address "
                                       "listing is not an object"),
                           true));
  const long peak = session.peakResidentKiB();
  std::printf("a listing of %zu bytes of numbers: peak %ld KiB\n", numbers.size(), peak);
  if (meshtest::memoryIsMeasured) {
    EXPECT_LT(peak, 96L << 10) << "KiB";
  }
  EXPECT_EQ(session.wait(), 0);
}

// Listings that cost memory: 64 calls at once whose ip prints a few KiB, as
// a machine's does, all answered; 64 whose ip prints 31 MiB (a
// valid listing padded with blanks), 64 whose ip writes without end, and a
// valid listing of 11 million empty entries whose answer could not be sent.
// The whole server stays under 256 MiB at its peak (2.0 GiB, 1.8 GiB and
// over 1 GiB before its memory had a budget); a call whose output finds no
// room in the budget is answered with the budget's tool error, and the
// others as ever. The server runs with a bounded address space, so that a
// regression fails here rather than the machine.
TEST(VarrowLinks, ListingsThatCostMemoryStayWithinTheProcesssBudget) {
  const std::string budgetError =
      "the links cannot be read: ip was ended: the server's memory budget of 96 MiB has no room "
      "for ";
  const struct {
    const char* what;
    std::string listing;  // what the address listing prints, from a file; empty: yes
    int calls;
    std::set<std::string> answers;  // the answers or the beginnings of tool errors
  } cases[] = {
      {"a machine's few KiB each",
       R"([{"ifname":"eth0","operstate":"UP"})" + std::string(4096, ' ') + "]",
       64,
       {R"({"links":[{"name":"eth0","state":"UP"}]})"}},
      {"31 MiB each",
       R"([{"ifname":"eth0","operstate":"UP"})" + std::string(std::size_t{31} << 20, ' ') + "]",
       64,
       {R"({"links":[{"name":"eth0","state":"UP"}]})", budgetError}},
      {"written without end",
       "",
       64,
       {"the links cannot be read: ip wrote more than 32 MiB on its standard output and was ended",
        budgetError}},
      {"11 million empty entries",
       [] {
         std::string empties = "[{}";
         empties.reserve(std::size_t{32} << 20);
         while (empties.size() < (std::size_t{32} << 20) - 4) empties += ",{}";
         return empties + "]";
       }(),
       1,
       {"the links cannot be read: ip's address listing lists more links than an answer can "
        "hold (16777215 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    meshtest::writeFile(dir / "listing", c.listing);
    writeScript(dir / "bin/ip",
                "case \"$*\" in\n"
                "  '-j address show') " +
                    (c.listing.empty() ? std::string("exec yes '[{\"ifname\":\"eth0\"},'")
                                       : "exec cat " + dir / "listing") +
                    " ;;\n"
                    "  *) echo '[]' ;;\n"
                    "esac\n");
    writeScript(dir / "bin/tscli", "exit 0\n");
    std::vector<std::string> argv = {VARROW_TOOLS};
    if (meshtest::memoryIsMeasured) {
      argv.insert(argv.begin(), {"prlimit", "--as=4294967296", "--"});
    }
    Server session(argv, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
    std::vector<std::string> calls;
    for (int id = 1; id <= c.calls; ++id) {
      calls.push_back(meshtest::toolCall(id, "node-varrow.links", {{"ignored", true}}));
    }
    session.send(meshtest::linesOf(calls));
    std::map<std::string, int> seen;
    for (int i = 0; i < c.calls; ++i) {
      const std::string text = meshtest::toolResult(session.readLine()).first;
      const auto known = std::find_if(c.answers.begin(), c.answers.end(), [&](const auto& a) {
        return text.compare(0, a.size(), a) == 0;
      });
      ASSERT_NE(known, c.answers.end()) << text;
      ++seen[*known];
    }
    const long peak = session.peakResidentKiB();
    std::printf("%s, %d calls: peak %ld KiB;", c.what, c.calls, peak);
    for (const auto& [answer, count] : seen) std::printf(" %d x %.40s...", count, answer.c_str());
    std::printf("\n");
    if (meshtest::memoryIsMeasured) {
      EXPECT_LT(peak, 256L << 10) << "KiB";
    }
    EXPECT_EQ(session.wait(), 0);
  }
}

// An ip and a tscli that print their answer and exit, leaving a child that
// holds their output: each costs 2 s more at most, not its deadline, and
// the children go with their command's group.
TEST(VarrowLinks, CommandsThatLeaveAChildHoldingTheirOutput) {
  TempDir dir;
  const std::string leaveAChild = "sleep 60 & echo $! >>" + dir / "children" + "\nexit 0\n";
  writeScript(dir / "bin/ip",
              "case \"$*\" in\n"
              "  '-j address show') echo '[{\"ifname\":\"eth0\",\"operstate\":\"UP\"}]' ;;\n"
              "  *) echo '[{\"dev\":\"eth0\",\"metric\":100}]' ;;\n"
              "esac\n" +
                  leaveAChild);
  writeScript(dir / "bin/tscli",
              "printf 'GENERAL.DEVICE:eth0\\nIP4.DNS[1]:10.0.0.53\\n'\n" + leaveAChild);
  Server session({VARROW_TOOLS}, {.env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(session, "node-varrow.links"),
            std::make_pair(std::string(R"({"links":[{"name":"eth0","state":"UP",)"
                                       R"("default_route":true,"metric":100,)"
                                       R"("dns":{"servers":["10.0.0.53"],"manager":"Tessaly"}}]})"),
                           false));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10)) << "four commands, 2 s each at most";
  std::istringstream children(readFile(dir / "children"));
  int count = 0;
  for (pid_t pid; children >> pid; ++count) {
    // Gone, or a zombie that its new parent has yet to collect.
    EXPECT_TRUE(meshtest::endsWithin(pid, std::chrono::seconds(1)))
        << "a child outlived its command";
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(session.wait(), 0);
}

// The resolver file in a private mount namespace: a tmpfs on /run, which also
// holds the changes of an overlay over /etc (so that nothing is left behind
// outside the namespace), and a private process table with only what the
// case starts.
std::string resolverWorld(const std::string& setup) {
  return "set -e\n"
         "mount -t tmpfs tmpfs /run\n"
         "mkdir -p /run/etc-overlay/upper /run/etc-overlay/work\n"
         "mount -t overlay overlay -o "
         "lowerdir=/etc,upperdir=/run/etc-overlay/upper,workdir=/run/etc-overlay/work /etc\n"
         "rm -rf /etc/resolv.conf*\n"
         "export TZ=UTC\n" +
         setup + "exec \"$0\"\n";
}

// A process named openvpn, there before the program starts.
const std::string startOpenVPN =
    "cp /bin/sleep /run/openvpn\n"
    "/run/openvpn 60 &\n"
    "until [ \"$(cat /proc/$!/comm)\" = openvpn ]; do :; done\n";

struct ResolverCase {
  const char* what;
  std::string setup;
  std::string text;
  bool isError;
};

TEST(VarrowResolvers, TheRealPathInAPrivateMountNamespace) {
  REQUIRE_WORLD("unshare", "-m", "-p", "-f", "--mount-proc");
  const std::string when = "touch -h -d '2024-05-01 12:00:00.25' ";
  const ResolverCase cases[] = {
      {"the mesh's own file, whatever runs or lies beside it",
       "printf '# Managed by the mesh\\nnameserver 10.0.0.53\\nsearch mesh.example\\n' > "
       "/etc/resolv.conf\n"
       "printf '# by openvpn\\n' > /etc/resolv.conf.openvpn\n" +
           startOpenVPN + when + "/etc/resolv.conf /etc/resolv.conf.openvpn\n",
       R"({"path":"/etc/resolv.conf","nameservers":["10.0.0.53"],"search":["mesh.example"],)"
       R"("header":["# Managed by the mesh"],"written_by_the_mesh":true,)"
       R"("changed":"2024-05-01T12:00:00.25Z","owner":"root",)"
       R"("beside":[{"path":"/etc/resolv.conf.openvpn","changed":"2024-05-01T12:00:00.25Z"}]})",
       false},
      {"a link to the resolver daemon's file",
       "mkdir -p /run/systemd/resolve\n"
       "printf 'nameserver 127.0.0.53\\noptions edns0 trust-ad\\nsearch .\\n' > "
       "/run/systemd/resolve/stub-resolv.conf\n"
       "ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf\n" +
           when + "/run/systemd/resolve/stub-resolv.conf\n",
       R"({"path":"/etc/resolv.conf","link":"../run/systemd/resolve/stub-resolv.conf",)"
       R"("nameservers":["127.0.0.53"],"search":["."],"options":["edns0","trust-ad"],)"
       R"("written_by_the_mesh":false,"changed":"2024-05-01T12:00:00.25Z","owner":"root",)"
       R"("writer":"systemd-resolved","why":"it is a link to ../run/systemd/resolve/stub-resolv.conf"})",
       false},
      {"a link to an unknown target, a known writer running, an owner without a name",
       "printf 'nameserver 10.1.1.1\\n' > /run/elsewhere.conf\n"
       "chown 4242 /run/elsewhere.conf\n"
       "ln -s /run/elsewhere.conf /etc/resolv.conf\n" +
           startOpenVPN + "touch -d '2024-05-01 12:00:00' /run/elsewhere.conf\n",
       R"({"path":"/etc/resolv.conf","link":"/run/elsewhere.conf","nameservers":["10.1.1.1"],)"
       R"("written_by_the_mesh":false,"changed":"2024-05-01T12:00:00Z","owner":"4242",)"
       R"("writer":"OpenVPN?","why":"openvpn is running"})",
       false},
      {"a client's backup beside it; a directory and a FIFO beside it too",
       "printf '# Generated for this desk\\nnameserver 192.168.1.1\\n' > /etc/resolv.conf\n"
       "printf '  # Managed by the mesh\\n' > /etc/resolv.conf.zelvoclient\n"
       "mkdir /etc/resolv.conf.d\n"
       "mkfifo /etc/resolv.conf.pipe\n"
       "chown nobody /etc/resolv.conf\n" +
           when + "/etc/resolv.conf /etc/resolv.conf.zelvoclient /etc/resolv.conf.pipe\n",
       R"({"path":"/etc/resolv.conf","nameservers":["192.168.1.1"],"header":["# Generated for this desk"],)"
       R"("written_by_the_mesh":false,"changed":"2024-05-01T12:00:00.25Z","owner":"nobody",)"
       R"("writer":"ZelvoClient","why":"it left /etc/resolv.conf.zelvoclient beside it",)"
       R"("beside":[{"path":"/etc/resolv.conf.pipe","changed":"2024-05-01T12:00:00.25Z"},)"
       R"({"path":"/etc/resolv.conf.zelvoclient","changed":"2024-05-01T12:00:00.25Z","mesh":true}]})",
       false},
      {"no evidence at all",
       "printf 'nameserver 192.168.1.1' > /etc/resolv.conf\n" + when + "/etc/resolv.conf\n",
       R"({"path":"/etc/resolv.conf","nameservers":["192.168.1.1"],"written_by_the_mesh":false,)"
       R"("changed":"2024-05-01T12:00:00.25Z","owner":"root","why":"no program it could be is known"})",
       false},
      {"the missing file", "",
       "the resolver file cannot be read: /etc/resolv.conf: no such file or directory", true},
      {"a sparse file of a gibibyte", "truncate -s 1G /etc/resolv.conf\n",
       "the resolver file cannot be read: /etc/resolv.conf is 1073741824 bytes long, more than "
       "the 1048576 bytes (1 MiB) that are read of a resolver file",
       true},
      {"a sparse file of a gibibyte beside it",
       "printf 'nameserver 192.168.1.1\\n' > /etc/resolv.conf\n"
       "truncate -s 1G /etc/resolv.conf.huge\n" +
           when + "/etc/resolv.conf /etc/resolv.conf.huge\n",
       R"({"path":"/etc/resolv.conf","nameservers":["192.168.1.1"],"written_by_the_mesh":false,)"
       R"("changed":"2024-05-01T12:00:00.25Z","owner":"root","why":"no program it could be is known",)"
       R"("beside":[{"path":"/etc/resolv.conf.huge","changed":"2024-05-01T12:00:00.25Z"}]})",
       false},
  };
  for (const ResolverCase& c : cases) {
    Server session({"unshare", "-m", "-p", "-f", "--mount-proc", "--", "sh", "-c",
                    resolverWorld(c.setup), VARROW_TOOLS});
    EXPECT_EQ(call(session, "node-varrow.resolvers"), std::make_pair(c.text, c.isError)) << c.what;
    session.sendLine(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    EXPECT_EQ(session.readLine(), R"({"id":9,"jsonrpc":"2.0","result":{}})") << c.what;
    EXPECT_EQ(session.wait(), 0) << c.what << "\n" << session.errors();
  }
}

TEST(VarrowProgram, ListsItsToolsWhateverItsArgumentsAndEndsWithItsInput) {
  Server session({VARROW_TOOLS, "--verbose", "links"}, {.env = {"MESH_SERVED_MODULE=node-varrow"}});
  session.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(
      session.readLine(),
      R"j({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"The machine's resolver file as it is )j"
      R"j(now: the resolvers, search domains and options it lists, whether it is the file the mesh )j"
      R"j(declares, and when it is not, who wrote it as far as the machine shows )j"
      "\xE2\x80\x94"
      R"j( its header, a backup a VPN client left beside it, a link in its place, a known writer )j"
      R"j(running. (r)","inputSchema":{"properties":{},"type":"object"},"name":"node-varrow.resolvers"},)j"
      R"j({"description":"Every network link on the machine: its state, its addresses, whether the )j"
      R"j(default route leaves through it, and the resolvers and search domains the network manager )j"
      "knows for it \xE2\x80\x94 a VPN's tunnel included. (r)"
      R"j(","inputSchema":{"properties":{},"type":"object"},"name":"node-varrow.links"}]}})j");
  EXPECT_EQ(session.wait(), 0);
  EXPECT_EQ(session.errors(), "");

  Server empty({VARROW_TOOLS});
  EXPECT_EQ(empty.wait(), 0);
}

TEST(VarrowProgram, ExitsOneWithTheErrorWhenItsInputCannotBeRead) {
  Server session({VARROW_TOOLS}, {.inputFile = "/"});
  EXPECT_EQ(session.wait(), 1);
  const std::string errors = session.errors();
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
}

TEST(VarrowProgram, ConcurrentCallsEachGetAWholeAnswer) {
  constexpr int perTool = 40;
  // In a process table of its own where the machine allows one, so that the
  // processes of tests running beside it cannot change the resolvers answer.
  std::vector<std::string> argv{VARROW_TOOLS};
  const std::vector<std::string> privateTable{"unshare", "-p", "-f", "--mount-proc"};
  if (meshtest::canRun({"unshare", "-p", "-f", "--mount-proc", "true"})) {
    argv.insert(argv.begin(), privateTable.begin(), privateTable.end());
  }
  Server session(argv);
  session.send(meshtest::linesOf(meshtest::toolCallsInTurn(
      {"node-varrow.resolvers", "node-varrow.links"}, perTool, 0, {{"ignored", true}})));
  std::set<int> ids;
  std::set<std::string> answers[2];
  for (int i = 0; i < 2 * perTool; ++i) {
    const std::string line = session.readLine();
    const json reply = json::parse(line, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << line;
    const int id = reply["id"].get<int>();
    ids.insert(id);
    answers[id % 2].insert(reply["result"]["content"][0]["text"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2U * perTool);
  // Nothing changes meanwhile, so every call of a tool answers alike.
  EXPECT_EQ(answers[0].size(), 1U);
  EXPECT_EQ(answers[1].size(), 1U);
  EXPECT_EQ(session.wait(), 0);
}

}  // namespace
