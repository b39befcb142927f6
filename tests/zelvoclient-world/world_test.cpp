// zelvoclient-tools end to end: the real binary over its standard input and
// output, in worlds with a private process table, private mounts and private
// tunnel interfaces, the real pacman and dex, and fakes only for the
// account's service manager.
#include "world.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/requests.h"
#include "support/worlds.h"

namespace {

using meshtest::serveWorld;

// The request lines calling each tool once, with ids from 1.
std::vector<std::string> Calls(const std::vector<std::string>& tools) {
  // The ids follow the order of the tool names, which the tests rely on: in a list of restart then
  // status, answer(1) is the restart and answer(2) the status.
  return meshtest::toolCallsInTurn(tools, 1, 1);
}

// Holds no state between tests. Each test builds its own world through serveWorld, so whatever a
// restart ends or starts in one cannot reach the next.
class World : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the probe for a usable world runs once per test process and later tests reuse its
    // answer; an empty string means that worlds can be made.
    static const std::string why = meshtest::worldUnavailable();
    MESHTEST_REQUIRE_WORLD(why);
  }
};

// One tunnel is up and one down, so a right count is 1 and a tool that counts interfaces would say
// 2. The interface names, address prefixes and profile name are also the strings
// NoAnswerCarriesTheTunnelOrTheProfile searches for: rename one here without changing it there and
// that search passes without proving anything.
constexpr const char* kEverything =
    "installed; vendor_entry; login; launcher --profile office-vienna; tray; "
    "tun zlkvpn0 up 10.200.7.9/24; tun zlkvpn1 down 10.200.8.9/24; "
    "ip route add 10.201.0.0/16 via 10.200.7.1 dev zlkvpn0; ";

// A slice of the restart answer, ending in a comma because the tests splice it between "running"
// and "tunnel". The j delimiter is needed since the text holds a parenthesis followed by a quote,
// after {i3}, which would end a plain raw string early.
constexpr const char* kSession =
    R"j("session":{"display":":7","xauthority":"/home/op/.Xauthority","bus":"unix:path=/run/user/0/bus","runtime_dir":"/run/user/0","found_in":"process i3 (pid {i3})"},)j"
    R"j("unit":"mesh-zelvoclient-tray.service",)j";

constexpr const char* kNoSession =
    "error: no graphical session for uid 0 on this machine: no process of the account carries "
    "DISPLAY. Is anyone logged in to the desktop?";

// The launcher is started with --profile, yet "command" must hold the bare program name. The whole
// answer is compared, so a new field or a changed key order fails here too.
TEST_F(World, StatusReportsTheClientAsItRuns) {
  const auto o = serveWorld(kEverything, Calls({"zelvoclient_status"}));
  EXPECT_EQ(
      o.answer(1),
      R"({"installed":"3.2.1-1","outside_official_repositories":true,)"
      R"("service":{"active":"active","enabled":"enabled"},)"
      R"("launcher":[{"pid":"{launcher1}","command":"zelvotraylauncher","started_in":"/","since":"{since}"}],)"
      R"("tray":[{"pid":"{tray1}","command":"dozazevev","started_in":"/","since":"{since}"}],)"
      R"("started_by":{"entry":"Dozazevev.desktop","from":"/etc/xdg/autostart/Dozazevev.desktop","exec":"/opt/zelvoclient/zelvotraylauncher","starts":true},)"
      R"("tunnel":{"connected":true,"tunnels_up":1}})");
}

// Absent things are reported in two ways: "installed" and the entry's "exec" are left out
// altogether, while the process lists stay as empty arrays and "from" as an empty string.
// "because" appears only here, where "starts" is false.
TEST_F(World, StatusOfAMachineWithoutTheClient) {
  const auto o = serveWorld("service inactive disabled", Calls({"zelvoclient_status"}));
  EXPECT_EQ(o.answer(1),
            R"({"outside_official_repositories":false,)"
            R"("service":{"active":"inactive","enabled":"disabled"},"launcher":[],"tray":[],)"
            R"("started_by":{"entry":"Dozazevev.desktop","from":"","starts":false,)"
            R"("because":"no such entry in ~/.config/autostart or /etc/xdg/autostart"},)"
            R"("tunnel":{"connected":false,"tunnels_up":0}})");
}

// With nothing to end, "ended" is null and not an empty list.
TEST_F(World, RestartWithNothingRunningStartsTheLauncherInTheSession) {
  const auto o = serveWorld("login; tun zlkvpn0 up", Calls({"zelvoclient_restart"}));
  EXPECT_EQ(
      o.answer(1),
      std::string(
          R"({"ended":null,"running":[{"pid":"{launcher1}","command":"zelvotraylauncher","started_in":"/","since":"{since}"}],)") +
          kSession + R"("tunnel":{"connected":true,"tunnels_up":1}})");
  // The environment recorded under each of the two service manager calls, with the values of the
  // session that was found.
  const std::string env =
      "  env DISPLAY=:7 XAUTHORITY=/home/op/.Xauthority "
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus XDG_RUNTIME_DIR=/run/user/0 LC_ALL=C\n";
  // Comparing the whole log fixes the order, stop before start, and shows that the stop is sent
  // even when nothing ran. Only DISPLAY and XAUTHORITY are handed on to the new unit by --setenv;
  // the bus address and runtime directory appear only in the environment of the calls themselves.
  EXPECT_EQ(o.log, "systemctl --user stop mesh-zelvoclient-tray.service\n" + env +
                       "systemd-run --user --collect --quiet --unit=mesh-zelvoclient-tray "
                       "--setenv=DISPLAY=:7 --setenv=XAUTHORITY=/home/op/.Xauthority -- "
                       "/opt/zelvoclient/zelvotraylauncher\n" +
                       env);
}

// The launcher gives way when asked and is listed under "ended"; the tray does not and is listed
// under "killed". The new launcher is {launcher2} because numbers go by start order and the old
// one took 1.
TEST_F(World, RestartForcesATrayThatIgnoresTheAsking) {
  const auto o = serveWorld("login; launcher; stubborn_tray; tray", Calls({"zelvoclient_restart"}));
  EXPECT_EQ(
      o.answer(1),
      std::string(
          R"({"ended":["{launcher1}"],"killed":["{tray1}"],"running":[{"pid":"{launcher2}","command":"zelvotraylauncher","started_in":"/","since":"{since}"}],)") +
          kSession + R"("tunnel":{"connected":false,"tunnels_up":0}})");
}

// Shows how far a restart gets before it fails. Without a session the old tray still runs
// afterwards, so the session is looked for before anything is ended. When systemd-run fails the
// old tray is already gone and is not brought back.
TEST_F(World, RestartFailures) {
  const struct {
    const char* what;
    const char* setup;
    std::string want;
    const char* trayAfter;  // the tray list of a status call made afterwards
  } cases[] = {
      {"nobody logged in", "launcher; tray", kNoSession,
       R"("tray":[{"pid":"{tray1}","command":"dozazevev","started_in":"/","since":"{since}"}])"},
      {"systemd-run fails", "login; tray; fault systemd-run-fails",
       "error: systemd-run --user --collect --quiet --unit=mesh-zelvoclient-tray "
       "--setenv=DISPLAY=:7 --setenv=XAUTHORITY=/home/op/.Xauthority -- "
       "/opt/zelvoclient/zelvotraylauncher exited 1: Failed to start transient service unit: "
       "Access denied",
       R"("tray":[])"},
      {"the launcher never appears", "login; launcher_exits",
       "error: the launcher was started as mesh-zelvoclient-tray.service but no "
       "zelvotraylauncher process appeared within 4 s",
       R"("tray":[])"},
  };
  // Both calls go to the same world, so the status sees what the failed restart left behind. Only
  // its tray list is matched, as the rest of the answer differs from case to case.
  for (const auto& c : cases) {
    const auto o = serveWorld(c.setup, Calls({"zelvoclient_restart", "zelvoclient_status"}));
    EXPECT_EQ(o.answer(1), c.want) << c.what;
    EXPECT_NE(o.answer(2).find(c.trayAfter), std::string::npos) << c.what << ": " << o.answer(2);
  }
}

// One world and the answer expected of zelvoclient_check. The findings and starts are the insides
// of JSON arrays, without brackets; empty findings also mean that "ok" must be true.
struct CheckCase {
  const char* name;
  std::string setup;
  std::string findings;
  // The vendor's entry is the usual single start, so a case names this field only when it expects
  // something else; HiddenEntry passes an empty string for no start at all.
  std::string starts = R"("XDG autostart: /etc/xdg/autostart/Dozazevev.desktop")";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from World.
class Check : public World, public ::testing::WithParamInterface<CheckCase> {};

// The world in which the check finds nothing. Cases append one departure to it, hence the trailing
// separator.
constexpr const char* kInOrder = "installed; vendor_entry; login; launcher; tray; ";

TEST_P(Check, AnswersWithItsFindings) {
  const CheckCase& c = GetParam();
  const auto o = serveWorld(c.setup, Calls({"zelvoclient_check"}));
  EXPECT_EQ(o.answer(1), std::string(R"({"ok":)") + (c.findings.empty() ? "true" : "false") +
                             R"(,"findings":[)" + c.findings + R"(],"starts":[)" + c.starts + "]}");
}

// In I3StartsTheTray the exec line is the second i3_line, hence config:2 in the finding.
// HiddenEntry also has an entry of the account's own, but yields the hidden finding and not the
// one of OwnEntry. NobodyLoggedIn runs two trays and no launcher and still expects no findings:
// without a session, the number of processes is not judged. The last argument makes the case name
// part of the test name, so names must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    World, Check,
    ::testing::Values(
        CheckCase{"InOrder", kInOrder, ""},
        CheckCase{
            "NotInstalled", "vendor_entry; login; launcher; tray",
            R"({"what":"zelvoclient-vpn is not installed. It is outside the official repositories, so the mesh does not install it","do":"install it from the AUR by hand"})"},
        CheckCase{
            "ServiceDown", std::string(kInOrder) + "service inactive disabled",
            R"({"what":"the service zelvoclient.service is inactive and disabled","do":"push the module, which declares it running and enabled"})"},
        CheckCase{
            "OwnEntry",
            std::string(kInOrder) +
                R"(own_entry '[Desktop Entry]\nExec=/opt/zelvoclient/zelvotraylauncher\n')",
            R"({"what":"the account's own ~/.config/autostart/Dozazevev.desktop replaces the vendor's entry","do":"remove it, so the vendor's entry is the one start"})",
            R"("XDG autostart: ~/.config/autostart/Dozazevev.desktop")"},
        CheckCase{
            "HiddenEntry", std::string(kInOrder) + R"(own_entry '[Desktop Entry]\nHidden=true\n')",
            R"j({"what":"the tray does not start with the session (Hidden=true)","do":"remove ~/.config/autostart/Dozazevev.desktop if it hides the vendor's entry; if the vendor's is gone, reinstall zelvoclient-vpn, whose install links it"})j",
            ""},
        CheckCase{
            "NoDex", std::string(kInOrder) + "nodex",
            R"({"what":"dex, which runs the XDG autostart entries at login, is not installed","do":"assign the i3 module, which installs it and runs it"})"},
        CheckCase{
            "I3StartsTheTray",
            std::string(kInOrder) + "i3_line 'set $mod Mod4'; i3_line 'exec --no-startup-id "
                                    "/opt/zelvoclient/dozazevev'",
            R"({"what":"a second start: ~/.config/i3/config:2: exec --no-startup-id /opt/zelvoclient/dozazevev","do":"remove the line; the vendor's autostart entry is the tray's one start"})",
            R"("XDG autostart: /etc/xdg/autostart/Dozazevev.desktop","window manager: ~/.config/i3/config:2: exec --no-startup-id /opt/zelvoclient/dozazevev")"},
        CheckCase{
            "NoLauncher", "installed; vendor_entry; login; tray",
            R"({"what":"no zelvotraylauncher runs in the desktop session","do":"zelvoclient_restart"})"},
        CheckCase{
            "TwoTrays", std::string(kInOrder) + "tray",
            R"({"what":"2 of dozazevev run","do":"zelvoclient_restart ends them all and starts one"})"},
        CheckCase{"NobodyLoggedIn", "installed; vendor_entry; tray; tray", ""}),
    [](const ::testing::TestParamInfo<CheckCase>& p) { return p.param.name; });

// The tunnel leaves the machine only as a count: nothing of the interfaces,
// their addresses, routes or the launcher's profile shows in any answer.
TEST_F(World, NoAnswerCarriesTheTunnelOrTheProfile) {
  // The restart comes last, so status and check are answered while the launcher with the profile
  // still runs.
  const auto o = serveWorld(
      kEverything, Calls({"zelvoclient_status", "zelvoclient_check", "zelvoclient_restart"}));
  // Must stop the test on a mismatch, since lines[0] is read next.
  ASSERT_EQ(o.lines.size(), 3u) << o.stderrText;
  // Guards against an empty success: the search below would also pass had the tool seen no tunnel.
  // The quotes are escaped because the answer is a JSON text inside a JSON string.
  EXPECT_NE(o.lines[0].find(R"(\"tunnels_up\":1)"), std::string::npos) << "the tunnel was seen";
  // Searches the raw reply lines and not answer(), which replaces parts of the text.
  for (const std::string& line : o.lines) {
    for (const char* secret : {"zlkvpn", "10.200.", "10.201.", "office-vienna"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " leaked in " << line;
    }
  }
}

// Under a parent that never collects its children, as a broken session
// manager would be, the client's programs that ended stay as zombies under
// their names. They run nothing: no answer counts them as running.
constexpr const char* kNeglected =
    "installed; vendor_entry; login; neglected launcher; neglected tray; ";

TEST_F(World, ProgramsThatEndedUncollectedAreNotRunning) {
  const auto o = serveWorld(std::string(kNeglected) + "ended launcher tray; tun zlkvpn0 up",
                            Calls({"zelvoclient_status", "zelvoclient_check"}));
  EXPECT_EQ(
      o.answer(1),
      R"({"installed":"3.2.1-1","outside_official_repositories":true,)"
      R"("service":{"active":"active","enabled":"enabled"},"launcher":[],"tray":[],)"
      R"("started_by":{"entry":"Dozazevev.desktop","from":"/etc/xdg/autostart/Dozazevev.desktop","exec":"/opt/zelvoclient/zelvotraylauncher","starts":true},)"
      R"("tunnel":{"connected":true,"tunnels_up":1}})");
  // Both programs count as missing, in the same words as for a launcher that was never started.
  EXPECT_EQ(
      o.answer(2),
      R"({"ok":false,"findings":[)"
      R"({"what":"no zelvotraylauncher runs in the desktop session","do":"zelvoclient_restart"},)"
      R"({"what":"no dozazevev runs in the desktop session","do":"zelvoclient_restart"}],)"
      R"("starts":["XDG autostart: /etc/xdg/autostart/Dozazevev.desktop"]})");
}

// The stop counts a signalled program that became a zombie as ended, at
// once; the wait for the new launcher does not take a zombie for it.
TEST_F(World, RestartUnderAParentThatNeverCollects) {
  const std::string neglectful = std::string(kNeglected) + "fault neglecting-parent; ";
  const auto o = serveWorld(neglectful, Calls({"zelvoclient_restart"}));
  // Both belong under "ended", with no "killed": a zombie keeps its pid, so a stop that waited for
  // the pid to vanish would go on to force programs that had already ended.
  EXPECT_EQ(
      o.answer(1),
      std::string(
          R"({"ended":["{launcher1}","{tray1}"],"running":[{"pid":"{launcher2}","command":"zelvotraylauncher","started_in":"/","since":"{since}"}],)") +
          kSession + R"("tunnel":{"connected":false,"tunnels_up":0}})");

  // Here the new launcher dies too. The error is the one for a launcher that never appeared, so
  // its zombie did not satisfy the wait.
  const auto dead = serveWorld(neglectful + "launcher_dies", Calls({"zelvoclient_restart"}));
  EXPECT_EQ(dead.answer(1),
            "error: the launcher was started as mesh-zelvoclient-tray.service but no "
            "zelvotraylauncher process appeared within 4 s");
}

// A hanging pacman turns the whole status into an error, whereas a hanging systemctl, in the next
// test, costs only the two service states.
TEST_F(World, AHangingPacmanIsEndedAtTheDeadline) {
  const auto o = serveWorld("fault pacman-hangs", Calls({"zelvoclient_status"}));
  EXPECT_EQ(o.answer(1), "error: pacman gave no answer in time and was ended");
}

TEST_F(World, AHangingSystemctlReadsUnknown) {
  const auto o =
      serveWorld(std::string(kInOrder) + "fault systemctl-hangs", Calls({"zelvoclient_check"}));
  // Both states, active and enabled, read as unknown. That counts as a finding, and the rest of
  // the check is still carried out.
  EXPECT_EQ(
      o.answer(1),
      R"({"ok":false,"findings":[{"what":"the service zelvoclient.service is unknown and unknown","do":"push the module, which declares it running and enabled"}],)"
      R"("starts":["XDG autostart: /etc/xdg/autostart/Dozazevev.desktop"]})");
}

TEST_F(World, AFloodingSystemctlDoesNotHoldTheToolUp) {
  const auto o =
      serveWorld(std::string(kInOrder) + "fault systemctl-floods", Calls({"zelvoclient_check"}));
  // The same answer as InOrder: the service's states are still read correctly through the flood.
  EXPECT_EQ(
      o.answer(1),
      R"({"ok":true,"findings":[],"starts":["XDG autostart: /etc/xdg/autostart/Dozazevev.desktop"]})");
}

TEST_F(World, TwoRestartsAtOnceAreBothAnsweredAndServingGoesOn) {
  const auto o = serveWorld(
      "login; launcher; tray",
      {meshtest::toolCall(1, "zelvoclient_restart"), meshtest::toolCall(2, "zelvoclient_restart"),
       R"({"jsonrpc":"2.0","id":3,"method":"ping"})"},
      true);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.stderrText, "") << "a sanitizer build reports here";
  ASSERT_EQ(o.lines.size(), 3u) << o.stderrText;
  // Looked for among all the lines, because requests sent at once may be answered in any order.
  EXPECT_NE(std::find(o.lines.begin(), o.lines.end(), R"({"id":3,"jsonrpc":"2.0","result":{}})"),
            o.lines.end());
  for (long id : {1, 2}) {
    // Stops the test before at(), which would throw for a missing id.
    ASSERT_TRUE(o.replies.count(id));
    const meshtest::WorldReply& r = o.replies.at(id);
    // Which restart succeeds is left open, as the two may get in each other's way. Each must only
    // end in an error or in a full answer, recognised by its "unit" field.
    EXPECT_TRUE(r.isError ||
                r.text.find(R"("unit":"mesh-zelvoclient-tray.service")") != std::string::npos)
        << r.text;
  }
}

}  // namespace
