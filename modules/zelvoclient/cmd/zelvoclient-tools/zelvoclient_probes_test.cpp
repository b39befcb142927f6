/*
 * Tests the three probes that the tools share, on a fake machine: the count of tunnels from files
 * under /sys/class/net, the service's two words from systemctl, and the package's origin from
 * pacman. Most tests are tables that build a new machine for each row, so neither files nor
 * recorded commands pass from one row to the next.
 */
#include <gtest/gtest.h>

#include "zelvoclient.h"
#include "zelvoclient_fakemachine_test.h"

namespace zelvoclient {
namespace {

using meshtest::FakeMachine;
using meshtest::text;

TEST(Tunnel, CountsTheClientsInterfacesThatAreUp) {
  struct Link {
    const char* name;
    const char* flags;
  };
  // An interface is up when the lowest bit of its hexadecimal flags is set: 0x1003 has it, 0x1002
  // does not. The value 0x100000001 has it too but needs 33 bits, and is refused as odd. The
  // prefix is matched with its case, so "Zlkvpn0" does not count.
  const struct {
    const char* what;
    std::vector<Link> links;
    const char* want;
  } cases[] = {
      {"no interfaces", {}, R"({"connected":false,"tunnels_up":0})"},
      {"one up, one down",
       {{"zlkvpn0", "0x1003\n"}, {"zlkvpn1", "0x1002\n"}},
       R"({"connected":true,"tunnels_up":1})"},
      {"flags without 0x", {{"zlkvpn0", "1003"}}, R"({"connected":true,"tunnels_up":1})"},
      {"the bare prefix is a tunnel", {{"zlkvpn", "0x1"}}, R"({"connected":true,"tunnels_up":1})"},
      {"other interfaces never count",
       {{"eth0", "0x1003"}, {"Zlkvpn0", "0x1003"}, {"wg0", "0x1"}},
       R"({"connected":false,"tunnels_up":0})"},
      {"unreadable or odd flags",
       {{"zlkvpn0", ""}, {"zlkvpn1", "0x"}, {"zlkvpn2", "up"}, {"zlkvpn3", "0x100000001"}},
       R"({"connected":false,"tunnels_up":0})"},
      {"two up",
       {{"zlkvpn0", "0x1"}, {"zlkvpn9", "0x1003"}},
       R"({"connected":true,"tunnels_up":2})"},
  };
  for (const auto& c : cases) {
    FakeMachine fake;
    for (const Link& l : c.links)
      fake.file(std::string("/sys/class/net/") + l.name + "/flags", l.flags);
    EXPECT_EQ(text(tunnel(fake.m)), c.want) << c.what;
  }
}

// The interface's directory exists but holds no flags file, which must read as "not up" and not as
// a failure.
TEST(Tunnel, AnInterfaceWithoutFlagsIsNotCounted) {
  FakeMachine fake;
  fake.file("/sys/class/net/zlkvpn0/mtu", "1420");
  EXPECT_EQ(text(tunnel(fake.m)), R"({"connected":false,"tunnels_up":0})");
}

TEST(Service, TakesTheFirstWordWhateverTheExitStatus) {
  // The output holds a good word, but the error outweighs it, so the answer is "unknown".
  const Output timedOut{"active\n", "", 124, ErrTimedOut, false};
  const struct {
    const char* what;
    // An empty optional leaves the command without an answer, which the fake reports as not
    // installed.
    std::optional<Output> active, enabled;
    const char* want;
  } cases[] = {
      {"all well", Output{"active\n", "", 0, {}, false}, Output{"enabled\n", "", 0, {}, false},
       R"({"active":"active","enabled":"enabled"})"},
      {"stopped and disabled exit non-zero", Output{"inactive\n", "", 3, {}, false},
       Output{"disabled extra\n", "", 1, {}, false},
       R"({"active":"inactive","enabled":"disabled"})"},
      {"silent or blank", Output{"", "", 0, {}, false}, Output{" \n", "", 4, {}, false},
       R"({"active":"unknown","enabled":"unknown"})"},
      {"systemctl missing", std::nullopt, std::nullopt,
       R"({"active":"unknown","enabled":"unknown"})"},
      {"timed out after printing", timedOut, Output{"enabled", "", 0, {}, false},
       R"({"active":"unknown","enabled":"enabled"})"},
  };
  for (const auto& c : cases) {
    FakeMachine fake;
    if (c.active)
      fake.answer("systemctl is-active zelvoclient.service", [o = *c.active] { return o; });
    if (c.enabled) {
      fake.answer("systemctl is-enabled zelvoclient.service", [o = *c.enabled] { return o; });
    }
    EXPECT_EQ(text(service(fake.m)), c.want) << c.what;
    // Both questions are asked, in this order, even when the first fails: the braces that build
    // the Service evaluate their parts from left to right.
    EXPECT_EQ(fake.commands(),
              (std::vector<std::string>{"systemctl is-active zelvoclient.service",
                                        "systemctl is-enabled zelvoclient.service"}))
        << c.what;
  }
}

TEST(Service, AsksWithinFiveSeconds) {
  FakeMachine fake;
  std::vector<Duration> limits;
  // Replaces the fake's own runner, since the answer table never sees the context that carries the
  // deadline.
  fake.m.Run = [&](const Context& ctx, const std::vector<std::string>&, const std::string&,
                   const std::vector<std::string>&) {
    // The time left is a little under five seconds by now, hence the range checked below: above
    // four, at most five.
    limits.push_back(ctx.deadline - std::chrono::steady_clock::now());
    return Output{"active", "", 0, {}, false};
  };
  service(fake.m);
  ASSERT_EQ(limits.size(), 2u);
  for (Duration d : limits) {
    EXPECT_GT(d, std::chrono::seconds(4));
    EXPECT_LE(d, std::chrono::seconds(5));
  }
}

// The output is trimmed and must then equal the package name, so a longer name or an added version
// fails. A non-zero status or an error fails even when the name was printed.
TEST(Foreign, OnlyThePackagesOwnNameSaysForeign) {
  const struct {
    const char* what;
    Output o;
    bool want;
  } cases[] = {
      {"the name and a newline", {"zelvoclient-vpn\n", "", 0, {}, false}, true},
      {"exit 1, silent", {"", "", 1, {}, false}, false},
      {"another name", {"zelvoclient-vpn-git\n", "", 0, {}, false}, false},
      {"the name with a version", {"zelvoclient-vpn 1.0-1\n", "", 0, {}, false}, false},
      {"the name but a failing status", {"zelvoclient-vpn\n", "", 1, {}, false}, false},
      {"ended at its deadline", {"zelvoclient-vpn\n", "", 124, ErrTimedOut, false}, false},
  };
  for (const auto& c : cases) {
    FakeMachine fake;
    fake.answer("pacman -Qqm zelvoclient-vpn", [o = c.o] { return o; });
    EXPECT_EQ(foreign(fake.m), c.want) << c.what;
  }
  // No answer is set, so the command fails as not installed and the probe says false.
  FakeMachine none;
  EXPECT_FALSE(foreign(none.m)) << "pacman missing";
}

}  // namespace
}  // namespace zelvoclient
