/*
 * Checks Status on a fake machine whose commands, processes and files are scripted, by comparing
 * the complete answer text. One test fills in every part, one has no package installed, and one
 * makes the package query itself fail. Between them they fix which gaps merely show up in the
 * answer and which one turns the whole call into an error.
 */
#include <gtest/gtest.h>

#include "zelvoclient.h"
#include "zelvoclient_fakemachine_test.h"

namespace zelvoclient {
namespace {

using meshtest::FakeMachine;
using meshtest::text;

TEST(Status, ReportsEverythingAndShowsProgramsByTheirPlainNames) {
  FakeMachine fake;
  fake.answer("pacman -Q zelvoclient-vpn", "zelvoclient-vpn 3.2.1-1\n");
  fake.answer("pacman -Qqm zelvoclient-vpn", "zelvoclient-vpn\n");
  fake.answer("systemctl is-active zelvoclient.service", "active\n");
  fake.answer("systemctl is-enabled zelvoclient.service", "enabled\n");
  fake.proc(42, "zelvotraylaunch",
            {"/opt/zelvoclient/zelvotraylauncher", "--profile", "office-vienna"});
  // The launcher's fork, which has not yet run the tray, is part of its run.
  fake.proc(44, "zelvotraylaunch",
            {"/opt/zelvoclient/zelvotraylauncher", "--profile", "office-vienna"});
  // The parent pid is what sets 44 apart from a second launcher: same name and arguments, but a
  // child of 42, so only 42 is listed.
  fake.forkOf(44, "zelvotraylaunch", 42);
  fake.proc(10, "dozazevev", {"/opt/zelvoclient/dozazevev"});
  // Added after pid 10 but expected before it, since the answer lists processes by pid. Its extra
  // argument must not show: the answer carries only the plain program name.
  fake.proc(9, "dozazevev", {"/opt/zelvoclient/dozazevev", "--secret-profile"});
  // A tray of another account, uid 1001, is left out of the answer.
  fake.proc(11, "dozazevev", {"/opt/zelvoclient/dozazevev"}, "", 1001);
  fake.file("/etc/xdg/autostart/Dozazevev.desktop",
            "[Desktop Entry]\nType=Application\nExec=/opt/zelvoclient/zelvotraylauncher\n");
  fake.file("/sys/class/net/zlkvpn0/flags", "0x1003\n");

  const auto [answer, err] = Status(fake.m);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(
      text(answer),
      R"({"installed":"3.2.1-1","outside_official_repositories":true,)"
      R"("service":{"active":"active","enabled":"enabled"},)"
      R"("launcher":[{"pid":42,"command":"zelvotraylauncher","started_in":"session-2.scope","since":"2023-11-14T22:15:23Z"}],)"
      R"("tray":[{"pid":9,"command":"dozazevev","started_in":"session-2.scope","since":"2023-11-14T22:15:23Z"},)"
      R"({"pid":10,"command":"dozazevev","started_in":"session-2.scope","since":"2023-11-14T22:15:23Z"}],)"
      R"("started_by":{"entry":"Dozazevev.desktop","from":"/etc/xdg/autostart/Dozazevev.desktop","exec":"/opt/zelvoclient/zelvotraylauncher","starts":true},)"
      R"("tunnel":{"connected":true,"tunnels_up":1}})");
}

TEST(Status, NotInstalledLeavesTheVersionOutAndSkipsTheForeignQuery) {
  FakeMachine fake;
  fake.answer("pacman -Q zelvoclient-vpn", "", 1);
  // This answer would make the package foreign if it were asked for, so the false below already
  // shows that the query was skipped.
  fake.answer("pacman -Qqm zelvoclient-vpn", "zelvoclient-vpn\n");

  const auto [answer, err] = Status(fake.m);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text(answer),
            R"({"outside_official_repositories":false,)"
            R"("service":{"active":"unknown","enabled":"unknown"},"launcher":[],"tray":[],)"
            R"("started_by":{"entry":"Dozazevev.desktop","from":"","starts":false,)"
            R"("because":"no such entry in ~/.config/autostart or /etc/xdg/autostart"},)"
            R"("tunnel":{"connected":false,"tunnels_up":0}})");
  for (const std::string& c : fake.commands()) EXPECT_NE(c, "pacman -Qqm zelvoclient-vpn");
}

TEST(Status, FailsOnlyWhenThePackageCannotBeQueried) {
  const struct {
    const char* what;
    // None means that no answer is set for the command, which the fake treats as a program that is
    // not there.
    std::optional<Output> pacman;
    const char* want;
  } cases[] = {
      {"pacman missing", std::nullopt, "pacman is not installed on this machine"},
      {"pacman hangs", Output{"", "", 124, ErrTimedOut, false},
       "pacman gave no answer in time and was ended"},
      {"an answer without a version", Output{"zelvoclient-vpn\n", "", 0, {}, false},
       R"(pacman -Q zelvoclient-vpn answered "zelvoclient-vpn\n")"},
  };
  for (const auto& c : cases) {
    FakeMachine fake;
    // A service that answers does not rescue the call: Status returns the package's error and
    // drops what the other probes found.
    fake.answer("systemctl is-active zelvoclient.service", "active\n");
    if (c.pacman) fake.answer("pacman -Q zelvoclient-vpn", [o = *c.pacman] { return o; });
    const auto [answer, err] = Status(fake.m);
    EXPECT_EQ(err.message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zelvoclient
