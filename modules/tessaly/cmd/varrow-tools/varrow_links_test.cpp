/*
 * Checks how Machine::Links merges three JSON listings printed by ip (addresses, IPv4 default
 * routes, IPv6 default routes) with a DNS map into one ordered answer. Most tests put a lambda in
 * Machine::Run that returns canned text, then compare the serialized answer or just its
 * default-route links. The SlowCommands tests use execRunner and managerDNS against scripts placed
 * first on PATH, and check timing and that the commands have ended. Links asks its sources from
 * several threads, so what the lambdas record is guarded by a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "stdio/sys/call.h"
#include "stdio/sys/together.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "varrow.h"

namespace varrow {
namespace {

using stdio::Error;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A machine whose ip prints what the test says; it records every call. The
// listings are asked side by side, so the record is kept under a lock.
struct FakeIP {
  // The listings default to empty JSON arrays, so a test sets only the ones it is about.
  std::string addresses = "[]";
  std::string routes4 = "[]";
  std::string routes6 = "[]";
  // Handed back beside the text, so a case can pair output with a failure; default-constructed
  // they mean success.
  Error addressesErr, routes4Err, routes6Err;
  std::mutex mutex;
  std::vector<std::string> calls;

  // The lambda captures this, so the FakeIP must outlive the Machine, and a listing changed later
  // is seen by the next call. The listings are read outside the lock and must therefore not change
  // while Links runs.
  Machine machine() {
    Machine m;
    m.Run = [this](const Context&, const std::string& name, const std::vector<std::string>& args) {
      std::string call = name;
      for (const auto& arg : args) call += " " + arg;
      {
        const std::lock_guard lock(mutex);
        calls.push_back(call);
      }
      // The whole joined command line must match, so an added or reordered argument falls through
      // to the error at the end.
      if (call == "ip -j address show") return stdio::Result<Captured>{{addresses}, addressesErr};
      if (call == "ip -j -4 route show default")
        return stdio::Result<Captured>{{routes4}, routes4Err};
      if (call == "ip -j -6 route show default")
        return stdio::Result<Captured>{{routes6}, routes6Err};
      return stdio::Result<Captured>{{""}, Error::New("unexpected " + call)};
    };
    return m;
  }
};

// Serializes with ordered_json, which keeps insertion order, so comparing the string checks the
// order of the keys as well as their values. A failed expectation does not stop the test; the
// answer is dumped regardless.
std::string answerOf(const Machine& m) {
  const auto [answer, err] = m.Links(Context{});
  EXPECT_FALSE(err) << err.message();
  return nlohmann::ordered_json(answer).dump();
}

TEST(Links, WholeAnswer) {
  FakeIP ip;
  // The entries cover what may be absent: eth0 has no addresses and loses the key, the last wlan0
  // address has no "local" and becomes "/64", tun0's null link_type drops "kind", and br0 has only
  // a name and a state.
  ip.addresses = R"([
    {"ifindex":1,"ifname":"lo","operstate":"UNKNOWN","link_type":"loopback",
     "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host"}]},
    {"ifname":"eth0","operstate":"UP","link_type":"ether","addr_info":[]},
    {"ifname":"wlan0","operstate":"UP","link_type":"ether","addr_info":[
      {"family":"inet","local":"192.168.1.20","prefixlen":24},
      {"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"},
      {"family":"inet6","prefixlen":64}]},
    {"ifname":"tun0","operstate":"UNKNOWN","link_type":null,"addr_info":[{"local":"10.8.0.2","prefixlen":32}]},
    {"ifname":"br0","operstate":"DOWN"}])";
  // The lo route has the lowest stated metric and still must not mark lo, the route without a
  // device marks nothing, and the tun0 route without a metric counts as 0.
  ip.routes4 = R"([{"dst":"default","dev":"lo","metric":1},{"dst":"default","metric":2},
                   {"dst":"default","gateway":"192.168.1.1","dev":"wlan0","metric":600},
                   {"dst":"default","dev":"tun0"}])";
  // Both links have an IPv4 route too, and the lower metric stays: wlan0 keeps 600 over 1024, tun0
  // keeps 0 over 50.
  ip.routes6 =
      R"([{"dst":"default","dev":"wlan0","metric":1024},{"dst":"default","dev":"tun0","metric":50}])";
  Machine m = ip.machine();
  // gone0 is not in the address listing, so its DNS entry must not create a link.
  m.LinkDNS = [](const Context&) {
    return stdio::Result<DNSMap>{{{"wlan0", {{"192.168.1.1"}, {"home.arpa"}, "Tessaly", "100"}},
                                  {"gone0", {{"1.1.1.1"}, {}, "Tessaly", ""}}},
                                 {}};
  };
  // Default-route links come first and the rest follow, both in address-listing order. Metrics do
  // not sort them: wlan0 with 600 precedes tun0 with 0.
  EXPECT_EQ(
      answerOf(m),
      R"({"links":[)"
      R"({"name":"wlan0","state":"UP","kind":"ether","addresses":["192.168.1.20/24","fe80::1/64","/64"],)"
      R"("default_route":true,"metric":600,)"
      R"("dns":{"servers":["192.168.1.1"],"domains":["home.arpa"],"manager":"Tessaly","state":"100"}},)"
      R"({"name":"tun0","state":"UNKNOWN","addresses":["10.8.0.2/32"],"default_route":true,"metric":0},)"
      R"({"name":"lo","state":"UNKNOWN","kind":"loopback","addresses":["127.0.0.1/8"]},)"
      R"({"name":"eth0","state":"UP","kind":"ether"},)"
      R"({"name":"br0","state":"DOWN"}]})");
  // Asked side by side, the three listings come in no fixed order.
  EXPECT_THAT(ip.calls, UnorderedElementsAre("ip -j address show", "ip -j -4 route show default",
                                             "ip -j -6 route show default"));
}

// The three listings and the DNS reader are all asked before any of them
// answers: each waits until the four have been asked, so asking them one
// after another would see fewer.
TEST(Links, AsksEveryListingAndTheDNSReaderAtOnce) {
  std::mutex mutex;
  std::condition_variable arrived;
  int asked = 0;
  std::vector<int> seen;
  const auto askAndWait = [&] {
    std::unique_lock lock(mutex);
    ++asked;
    arrived.notify_all();
    // The wait is bounded so that a sequential caller fails the test instead of hanging it: its
    // first step would time out and record 1. wait_for holds the lock again when it returns, which
    // also covers the push to seen.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return asked == 4; });
    seen.push_back(asked);
  };
  Machine m;
  m.Run = [&](const Context&, const std::string&, const std::vector<std::string>&) {
    askAndWait();
    return stdio::Result<Captured>{{"[]"}, {}};
  };
  m.LinkDNS = [&](const Context&) {
    askAndWait();
    return stdio::Result<DNSMap>{};
  };
  EXPECT_EQ(answerOf(m), R"({"links":[]})");
  // Four records of 4 mean that no step gave up waiting; three come from Run and one from LinkDNS.
  EXPECT_THAT(seen, ::testing::ElementsAre(4, 4, 4, 4));
}

TEST(Links, EqualMetricsKeepTheFirstAndEmptyListing) {
  FakeIP ip;
  EXPECT_EQ(answerOf(ip.machine()), R"({"links":[]})");
  ip.addresses = R"([{"ifname":"a","operstate":"UP"},{"ifname":"b","operstate":"UP"}])";
  // The route to b comes first, yet a leads the answer because the address listing decides the
  // order. The later route to b with metric 9 must not replace its 7.
  ip.routes4 = R"([{"dev":"b","metric":7},{"dev":"a","metric":7},{"dev":"b","metric":9}])";
  EXPECT_EQ(answerOf(ip.machine()),
            R"({"links":[{"name":"a","state":"UP","default_route":true,"metric":7},)"
            R"({"name":"b","state":"UP","default_route":true,"metric":7}]})");
}

// A route listing that fails or cannot be parsed does not fail the call, and the answer says
// nothing of it; the links just go without that family's marks.
TEST(Links, AnUnreadableRouteListingMarksNothingOfItsFamily) {
  const std::string addresses =
      R"([{"ifname":"a","operstate":"UP"},{"ifname":"b","operstate":"UP"}])";
  const std::string marked =
      R"({"links":[{"name":"a","state":"UP","default_route":true,"metric":5},{"name":"b","state":"UP"}]})";
  const std::string unmarked = R"({"links":[{"name":"a","state":"UP"},{"name":"b","state":"UP"}]})";
  // Each case gives the text and error of both route listings and the full JSON expected.
  struct {
    const char* what;
    std::string routes4;
    Error routes4Err;
    std::string routes6;
    Error routes6Err;
    std::string answer;
  } const cases[] = {
      {"IPv6 listing fails",
       R"([{"dev":"a","metric":5}])",
       {},
       "",
       Error::New("ip: no IPv6"),
       marked},
      {"IPv6 listing malformed", R"([{"dev":"a","metric":5}])", {}, "[{", {}, marked},
      {"IPv4 listing prints nothing", "", {}, "[]", {}, unmarked},
      {"a metric of the wrong kind",
       R"([{"dev":"b","metric":1},{"dev":"a","metric":"5"}])",
       {},
       R"([{"dev":"a","metric":5}])",
       {},
       marked},
      {"a negative metric is still a number",
       R"([{"dev":"a","metric":-1}])",
       {},
       "null",
       {},
       R"({"links":[{"name":"a","state":"UP","default_route":true,"metric":-1},{"name":"b","state":"UP"}]})"},
  };
  // In the case with the wrong kind of metric, the IPv4 listing has a good entry for b before the
  // bad one for a. The whole family is dropped, so b stays unmarked and a gets its 5 from IPv6
  // alone.
  for (const auto& c : cases) {
    FakeIP ip;
    ip.addresses = addresses;
    ip.routes4 = c.routes4;
    ip.routes4Err = c.routes4Err;
    ip.routes6 = c.routes6;
    ip.routes6Err = c.routes6Err;
    EXPECT_EQ(answerOf(ip.machine()), c.answer) << c.what;
  }
}

// The default-route links of the answer in its order, each as name=metric.
std::string markedLinks(const Machine& m) {
  const auto [answer, err] = m.Links(Context{});
  EXPECT_FALSE(err) << err.message();
  std::string marked;
  for (const varrow::Link& link : answer.Links) {
    if (!link.Default) continue;
    if (!marked.empty()) marked += " ";
    // Metric is optional; writing "none" keeps a marked link without one distinct from a metric of
    // 0.
    marked += link.Name + "=" + (link.Metric ? std::to_string(*link.Metric) : "none");
  }
  return marked;
}

TEST(Links, EveryNexthopOfAMultipathRouteIsMarked) {
  // A multipath route over a and b with metric 300, and one through nexthop
  // group 9, both as ip prints them.
  const std::string multipath = R"([{"dst":"default","metric":300,"flags":[],"nexthops":[)"
                                R"({"gateway":"10.1.0.1","dev":"a","weight":1,"flags":[]},)"
                                R"({"gateway":"10.2.0.1","dev":"b","weight":2,"flags":[]}]}])";
  // The group names its devices under "nexthops" just as the multipath route does, so the device
  // is found without looking up the nhid.
  const std::string group = R"([{"dst":"default","nhid":9,"metric":50,"flags":[],"nexthops":[)"
                            R"({"gateway":"10.1.0.1","dev":"b","weight":1,"flags":[]},)"
                            R"({"gateway":"10.2.0.1","dev":"c","weight":1,"flags":[]}]}])";
  struct {
    const char* what;
    std::string routes4;
    std::string routes6;
    std::string marked;
  } const cases[] = {
      {"a multipath route", multipath, "[]", "a=300 b=300"},
      {"a nexthop group", "[]", group, "b=50 c=50"},
      {"without a metric", R"([{"nexthops":[{"dev":"c"},{"dev":"a"}]}])", "[]", "a=0 c=0"},
      {"the lowest metric of both families", multipath, group, "a=300 b=50 c=50"},
      {"lo and nexthops without a device do not count",
       R"([{"metric":4,"nexthops":[{"dev":"lo"},{"gateway":"10.0.0.1"},{"dev":""},{"dev":"b"}]}])",
       "[]", "b=4"},
      {"mixed with single-device routes in both families",
       R"([{"dev":"c","metric":20},{"metric":10,"nexthops":[{"dev":"a"},{"dev":"c"}]},)"
       R"({"dev":"b","metric":10},{"dev":"a","metric":5}])",
       R"([{"metric":10,"nexthops":[{"dev":"b"}]},{"dev":"lo","metric":1}])", "a=5 b=10 c=10"},
      {"a route with a device of its own and nexthops",
       R"([{"dev":"a","metric":7,"nexthops":[{"dev":"b"}]}])", "[]", "a=7 b=7"},
      {"no nexthops at all", R"([{"dev":"a","nexthops":null},{"dev":"b","nexthops":[]}])", "[]",
       "a=0 b=0"},
  };
  // With the multipath route in IPv4 and the group in IPv6, b is offered 300 and 50 and keeps 50,
  // while a has only 300 and c only 50. In the mixed case c goes from 20 to 10 and a from 10 to 5.
  for (const auto& c : cases) {
    FakeIP ip;
    // This order fixes the order of the marks: nexthops listed as c, a still come out as "a=0
    // c=0".
    ip.addresses = R"([{"ifname":"lo"},{"ifname":"a"},{"ifname":"b"},{"ifname":"c"}])";
    ip.routes4 = c.routes4;
    ip.routes6 = c.routes6;
    EXPECT_EQ(markedLinks(ip.machine()), c.marked) << c.what;
  }
}

TEST(Links, MalformedNexthopsMakeTheirFamilyUnreadable) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"nexthops":{"dev":"a"}}])",
       "\"nexthops\" of entry 1 of ip's route listing is not a list"},
      {R"([{"dev":"b"},{"nexthops":["a"]}])",
       "\"nexthops\" of entry 2 of ip's route listing is not a list of objects"},
      {R"([{"nexthops":[{"dev":"a"},{"dev":7}]}])",
       "\"dev\" of entry 1 of ip's route listing is not a text"},
  };
  for (const auto& [listing, reason] : cases) {
    // The reason is checked on readRoutes directly, because Links drops a route listing's error.
    // Entries are counted from 1.
    EXPECT_EQ(readRoutes(listing).err.message(), reason) << listing;
    FakeIP ip;
    ip.addresses = R"([{"ifname":"a"},{"ifname":"b"},{"ifname":"c"}])";
    ip.routes4 = listing;
    // A good IPv6 listing shows that only the malformed family is lost: c stays marked with 0,
    // while b, which is valid in the second IPv4 listing, does not appear.
    ip.routes6 = R"([{"nexthops":[{"dev":"c"}]}])";
    EXPECT_EQ(markedLinks(ip.machine()), "c=0") << listing;
  }
}

// Unlike the routes, the address listing is essential: when it fails or is malformed, the call
// returns an error.
TEST(Links, TheAddressListingMustBeRead) {
  const Error cause = Error::New("ip: Cannot open netlink socket: Permission denied");
  FakeIP failing;
  failing.addressesErr = cause;
  const auto [answer, err] = failing.machine().Links(Context{});
  EXPECT_EQ(err.message(),
            "the links cannot be read: ip: Cannot open netlink socket: Permission denied");
  // The added prefix must wrap the cause rather than copy its text, so that callers can still
  // recognize the original error.
  EXPECT_TRUE(err.Is(cause));

  const std::pair<std::string, std::string> cases[] = {
      {"", "ip's address listing is not valid JSON"},
      {"[{\"ifname\":\"a\"}", "ip's address listing is not valid JSON"},
      {"{}", "ip's address listing is not a JSON array"},
      {"null", "ip's address listing is not a JSON array"},
      {"[1]", "entry 1 of ip's address listing is not an object"},
      {R"([{"ifname":"a"},{"ifname":5}])",
       "\"ifname\" of entry 2 of ip's address listing is not a text"},
      {R"([{"operstate":true}])", "\"operstate\" of entry 1 of ip's address listing is not a text"},
      {R"([{"addr_info":{}}])", "\"addr_info\" of entry 1 of ip's address listing is not a list"},
      {R"([{"addr_info":["x"]}])",
       "\"addr_info\" of entry 1 of ip's address listing is not a list of objects"},
      {R"([{"addr_info":[{"prefixlen":24.5}]}])",
       "\"prefixlen\" of entry 1 of ip's address listing is not an integer"},
      {R"([{"addr_info":[{"prefixlen":18446744073709551615}]}])",
       "\"prefixlen\" of entry 1 of ip's address listing is not an integer"},
  };
  // One bad entry rejects the whole listing, even after a good one, as with the numeric "ifname"
  // in entry 2. The prefix length 18446744073709551615 is 2^64-1, beyond a signed 64-bit integer,
  // and is refused rather than wrapped.
  for (const auto& [listing, reason] : cases) {
    FakeIP ip;
    ip.addresses = listing;
    EXPECT_EQ(ip.machine().Links(Context{}).err.message(), "the links cannot be read: " + reason)
        << listing;
  }
}

TEST(Links, TheNetworkManagerUnreadOrAbsent) {
  FakeIP ip;
  ip.addresses = R"([{"ifname":"wg0","operstate":"UNKNOWN"}])";
  ip.routes4 = R"([{"dev":"wg0","metric":50}])";
  Machine m = ip.machine();
  // LinkDNS is unset here, which is no failure: the answer has neither "dns" nor "dns_not_read".
  EXPECT_EQ(answerOf(m),
            R"({"links":[{"name":"wg0","state":"UNKNOWN","default_route":true,"metric":50}]})");
  // Returns a map together with an error; the answer must keep the DNS settings that were read and
  // give the reason under "dns_not_read". The empty domains and state are left out.
  m.LinkDNS = [](const Context&) {
    return stdio::Result<DNSMap>{{{"wg0", {{"1.1.1.1"}, {}, "Tessaly", ""}}},
                                 Error::New("tscli cannot be started: it is not found on PATH")};
  };
  EXPECT_EQ(answerOf(m),
            R"({"dns_not_read":"tscli cannot be started: it is not found on PATH",)"
            R"("links":[{"name":"wg0","state":"UNKNOWN","default_route":true,"metric":50,)"
            R"("dns":{"servers":["1.1.1.1"],"manager":"Tessaly"}}]})");
}

TEST(Links, InvalidUTF8InANameDoesNotSpoilTheListing) {
  FakeIP ip;
  // The literal is split because a hex escape takes in all hex digits that follow, so "\xff0"
  // would be read as one escape.
  ip.addresses =
      "[{\"ifname\":\"v\xff"
      "0\",\"operstate\":\"UP\"}]";
  // The bad byte becomes U+FFFD, the bytes EF BF BD. Left as it was, it would make nlohmann's
  // dump() throw under its default error handling.
  EXPECT_EQ(answerOf(ip.machine()),
            "{\"links\":[{\"name\":\"v\xEF\xBF\xBD"
            "0\",\"state\":\"UP\"}]}");
}

// The address listing may be as long as any command's output; the route
// listings are kept to 4 MiB each, so that the three side by side stay well
// within what one call may take however much a broken ip writes.
TEST(Links, TheRouteListingsKeepLessOutputThanTheAddressListing) {
  std::mutex mutex;
  std::map<std::string, std::size_t> kept;
  Machine m;
  m.Run = [&](const Context& ctx, const std::string&, const std::vector<std::string>& args) {
    const std::lock_guard lock(mutex);
    // args[0] is "-j", so args[1] tells the three commands apart: "address", "-4" or "-6".
    kept[args[1]] = ctx.MostOutput;
    return stdio::Result<Captured>{{"[]"}, {}};
  };
  EXPECT_FALSE(m.Links(Context{}).err);
  EXPECT_EQ(kept, (std::map<std::string, std::size_t>{
                      {"address", mostCommandOutput}, {"-4", 4u << 20}, {"-6", 4u << 20}}));
}

// The real runner against a fake ip and tscli: the address listing answers
// (or fails) as the case says, every other command sleeps 10 s, each writing
// its pid first. The call's answer comes within a loose bound of its first
// step deciding it, and none of its commands is left running.
class SlowCommands : public ::testing::Test {
 protected:
  // Declared before path, so it is destroyed after it: the directory outlives the changed PATH
  // that points into it.
  meshtest::TempDir dir;
  std::unique_ptr<meshtest::ScopedEnv> path;

  void SetUp() override {
    // The fakes' directory comes first so that they hide the real ip and tscli; the system
    // directories remain for the tools the scripts call, such as sleep.
    path = std::make_unique<meshtest::ScopedEnv>("PATH", dir / "bin" + ":/usr/bin:/bin");
  }
  // addressListing is shell code for the then-branch, and it must exit if the script is not to go
  // on to the sleep. The exec matters: sleep takes over the shell's pid, so the pid written to the
  // file is that of the process to be ended. Pids are appended because several commands share the
  // file.
  void fake(const std::string& name, const std::string& addressListing) {
    meshtest::writeScript(dir / ("bin/" + name), "echo $$ >>" + dir / "pids" + "\n" +
                                                     "if [ \"$*\" = \"-j address show\" ]; then " +
                                                     addressListing + "; fi\nexec sleep 10\n");
  }
  Machine machine() const {
    Machine m;
    m.Run = execRunner;
    m.LinkDNS = managerDNS;
    return m;
  }
  // Every pid a fake wrote has ended.
  void noCommandLeft() {
    const auto pids = meshtest::readLines(dir / "pids");
    // Without this check the loop would pass on an empty file, when no fake had run at all.
    EXPECT_FALSE(pids.empty());
    for (const std::string& pid : pids) {
      EXPECT_TRUE(meshtest::endsWithin(static_cast<pid_t>(std::stol(pid)), 1000ms))
          << "command " << pid << " of the call is left running";
    }
  }
};

TEST_F(SlowCommands, AFailedAddressListingEndsTheOtherSteps) {
  const struct {
    const char* what;
    std::string listing;  // shell words
    std::string err;
  } cases[] = {
      {"ip fails", "echo 'Cannot open netlink socket' >&2; exit 1",
       "the links cannot be read: ip: Cannot open netlink socket"},
      {"its listing cannot be read", "echo '[1]'; exit 0",
       "the links cannot be read: entry 1 of ip's address listing is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake("ip", c.listing);
    // The colon is the shell's no-op; an empty then-branch would be a syntax error.
    fake("tscli", ":");
    const auto started = std::chrono::steady_clock::now();
    const auto [answer, err] = machine().Links(Context{});
    // Well under the 10 s sleeps, so Links cannot have waited for the other commands to finish by
    // themselves.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(err.message(), c.err);
    noCommandLeft();
    // The directory serves all the cases, so the next one must not find these pids.
    std::filesystem::remove(dir / "pids");
  }
}

// With every side thread taken the four commands run one after another, 10 s
// each at most; the call's bounds still end them all by its deadline (here
// 3 s, a tool call's being 30 s) plus the pipe grace.
TEST_F(SlowCommands, EveryStepEndsWithinTheCallsBoundWithoutSideThreads) {
  // The address listing sleeps as well, so no step settles the call early and only the deadline
  // can end it.
  fake("ip", "exec sleep 10");
  fake("tscli", ":");

  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool release = false;
  // Occupies the thread it runs on until release is set; holding lets the test see how many are
  // occupied.
  const auto hold = [&] {
    std::unique_lock lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  // Eight groups of ten steps ask for 72 side threads: every one of the 64
  // is taken, and eight first steps hold their callers.
  std::vector<std::thread> holders;
  holders.reserve(8);
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&] {
      stdio::sys::RunTogether({hold, hold, hold, hold, hold, hold, hold, hold, hold, hold});
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits for the eight callers and the 64 side threads, 72 in all, so Links starts only when no
    // side thread is free. The steps still queued cannot raise the count before release.
    changed.wait(lock, [&] { return holding == 8 + int(stdio::sys::mostSideThreads); });
  }

  const auto started = std::chrono::steady_clock::now();
  stdio::Result<LinksAnswer> links;
  {
    // The Context passed to Links carries no deadline; the 3 s come from this scope, which must
    // therefore enclose the call.
    const stdio::sys::CallScope call(stdio::sys::CallWithin(3s));
    links = machine().Links(Context{});
  }
  // Taken before the holders are released, so their winding down does not count.
  const auto took = std::chrono::steady_clock::now() - started;
  {
    // Set under the mutex so that a holder between its check and its wait cannot miss the wake-up.
    // It has to precede the joins, which would otherwise never return.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& t : holders) t.join();

  EXPECT_LT(took, 3s + 500ms);
  // The fake ip writes no error output, so the runner's own wording for a timeout appears after
  // the prefix.
  EXPECT_EQ(links.err.message(), "the links cannot be read: ip was killed at its deadline");
  noCommandLeft();
}

// A Machine with no Run set must give an ordinary error in the same wording as a failed address
// listing.
TEST(Links, WithoutARunnerIsAnError) {
  EXPECT_EQ(Machine{}.Links(Context{}).err.message(),
            "the links cannot be read: no command runner is set");
}

}  // namespace
}  // namespace varrow
