/*
 * Runs Restart against a fake machine and compares the whole answer as text, together with the
 * commands, signals and pauses that the fake recorded. RestartMachine sets up a desktop login and
 * scripted answers for the unit's stop and start; the start's answer adds the new launcher to the
 * process table, so Restart finds it just as it would find a real one. The tests cover an idle
 * machine, a stubborn tray, forks and vanishing processes, and a failure at each step. The waits
 * are read from the recorded pauses.
 */
#include <gtest/gtest.h>

#include "zelvoclient.h"
#include "zelvoclient_fakemachine_test.h"

namespace zelvoclient {
namespace {

using meshtest::FakeMachine;
using meshtest::text;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// The fake records a command's environment after a bar, so this suffix proves that both unit
// commands were given the session's display and bus.
constexpr const char* kSessionEnv =
    " | DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus "
    "XDG_RUNTIME_DIR=/run/user/1000";
constexpr const char* kUnitStop = "systemctl --user stop mesh-zelvoclient-tray.service";
// DISPLAY is also passed with --setenv because the service manager starts the unit, and
// systemd-run's own environment does not reach it.
constexpr const char* kUnitStart =
    "systemd-run --user --collect --quiet --unit=mesh-zelvoclient-tray --setenv=DISPLAY=:0 -- "
    "/opt/zelvoclient/zelvotraylauncher";

// What every successful restart below answers after its stop lists.
constexpr const char* kAfterStart =
    R"j("running":[{"pid":500,"command":"zelvotraylauncher","started_in":"session-2.scope","since":"2023-11-14T22:15:23Z"}],)j"
    R"j("session":{"display":":0","bus":"unix:path=/run/user/1000/bus","runtime_dir":"/run/user/1000","found_in":"process i3 (pid 300)"},)j"
    R"j("unit":"mesh-zelvoclient-tray.service","tunnel":{"connected":true,"tunnels_up":1}})j";

// A machine where someone is logged in to the desktop and the unit start
// brings up a launcher (pid 500, started with a profile) unless told not to.
struct RestartMachine : FakeMachine {
  explicit RestartMachine(bool launcherAppears = true) {
    loggedIn();
    file("/run/user/1000/bus", "");
    file("/sys/class/net/zlkvpn0/flags", "0x1003");
    answer(kUnitStop, "");
    // The launcher is added only when the start command runs. Were it there from the beginning,
    // the stop would find pid 500 and end it too. The callback holds this, so the machine must
    // stay where it was built.
    answer(kUnitStart, [this, launcherAppears] {
      if (launcherAppears) {
        proc(500, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher", "--profile", "home"});
      }
      return Output{};
    });
  }
};

TEST(Restart, NothingRunning) {
  RestartMachine fake;
  const auto [answer, err] = Restart(fake.m);
  ASSERT_FALSE(err) << err.message();
  // The prefix opens the object that kAfterStart closes. With nothing ended the list is null, and
  // "killed" is left out altogether.
  EXPECT_EQ(text(answer), std::string(R"({"ended":null,)") + kAfterStart);
  EXPECT_EQ(fake.commands(),
            (Strings{std::string(kUnitStop) + kSessionEnv, std::string(kUnitStart) + kSessionEnv}));
  EXPECT_EQ(fake.signals(), Strings{});
  // The launcher is there at the first look, so waitFor returns without pausing.
  EXPECT_EQ(fake.pauses().size(), 0u);
}

TEST(Restart, AsksLaunchersThenTraysAndForcesWhatStays) {
  RestartMachine fake;
  fake.proc(43, "dozazevev", {"/opt/zelvoclient/dozazevev"});
  fake.proc(42, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
  // This launcher belongs to another account, uid 1001, so it must appear neither among the
  // signals nor in the answer.
  fake.proc(41, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"}, "", 1001);
  fake.ignoresTerm(43);

  const auto [answer, err] = Restart(fake.m);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text(answer), std::string(R"({"ended":[42],"killed":[43],)") + kAfterStart);
  // The tray was added first, yet the launcher is signalled first, since Restart names the
  // launcher first in its stop.
  EXPECT_EQ(fake.signals(), (Strings{"42:15", "43:15", "43:9"}));
  // 25 pauses of 200 ms are the whole 5 s of restartGrace, spent because pid 43 ignores signal 15;
  // only then does signal 9 follow.
  EXPECT_EQ(fake.pauses(), std::vector<Duration>(25, milliseconds(200)));
}

// The old launcher's fork is ended with it; the new launcher's fork, which
// has not yet run the tray, is no second launcher. A tray that the service
// manager ended along with its unit before it could be signalled has ended.
TEST(Restart, ForksAndProcessesGoneBeforeTheirSignal) {
  RestartMachine fake;
  fake.proc(42, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
  fake.proc(44, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
  fake.forkOf(44, "zelvotraylaunch", 42);
  fake.proc(43, "dozazevev", {"/opt/zelvoclient/dozazevev"});
  // This replaces the start answer set by RestartMachine, so that a fork of the new launcher
  // appears along with it.
  fake.answer(kUnitStart, [&fake] {
    fake.proc(500, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher", "--profile", "home"});
    fake.proc(501, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher", "--profile", "home"});
    fake.forkOf(501, "zelvotraylaunch", 500);
    return Output{};
  });
  // Ending the launcher, the unit's main process, ends the rest of its unit.
  fake.m.Kill = [&fake, kill = fake.m.Kill](long pid, int signal) {
    // The capture took the earlier Kill before the assignment replaced it, so this call reaches
    // the fake's own and does not recurse.
    Error err = kill(pid, signal);
    if (pid == 42) std::filesystem::remove_all(fake.m.path("/proc/43"));
    return err;
  };

  const auto [answer, err] = Restart(fake.m);
  ASSERT_FALSE(err) << err.message();
  // Pid 43 counts as ended though its entry was gone before its signal, while 501 is missing from
  // "running" because its parent is the launcher 500.
  EXPECT_EQ(text(answer), std::string(R"({"ended":[42,44,43],)") + kAfterStart);
  EXPECT_EQ(fake.signals(), (Strings{"42:15", "44:15", "43:15"}));
}

TEST(Restart, FailsAsTheStepThatFailed) {
  const std::string noSession =
      "no graphical session for uid 1000 on this machine: no process of the account carries "
      "DISPLAY. Is anyone logged in to the desktop?";
  {
    // A plain FakeMachine has no desktop login, so session() fails before Restart reaches its
    // stop, and the running tray survives.
    FakeMachine fake;
    fake.proc(43, "dozazevev", {"/opt/zelvoclient/dozazevev"});
    const auto [answer, err] = Restart(fake.m);
    EXPECT_EQ(err.message(), noSession);
    EXPECT_TRUE(err.Is(ErrNoSession));
    EXPECT_EQ(fake.signals(), Strings{}) << "nothing is touched without a session";
    EXPECT_EQ(fake.commands(), Strings{});
  }
  {
    RestartMachine fake;
    fake.proc(43, "dozazevev", {"/opt/zelvoclient/dozazevev"});
    fake.answer(kUnitStart, [] {
      return Output{"", "Failed to connect to bus: No medium found\n", 1, {}, false};
    });
    const auto [answer, err] = Restart(fake.m);
    // The error quotes the command without its environment, then the exit code and the error
    // output without its final newline.
    EXPECT_EQ(err.message(),
              std::string(kUnitStart) + " exited 1: Failed to connect to bus: No medium found");
    EXPECT_EQ(fake.signals(), Strings{"43:15"}) << "the old tray is gone all the same";
  }
  {
    RestartMachine fake(false);
    const auto [answer, err] = Restart(fake.m);
    EXPECT_EQ(err.message(),
              "the launcher was started as mesh-zelvoclient-tray.service but no zelvotraylauncher "
              "process appeared within 4 s");
    // 16 pauses of 250 ms make up the 4 s of launcherWait. The message spells out that time by
    // hand, so the two must change together.
    EXPECT_EQ(fake.pauses(), std::vector<Duration>(16, milliseconds(250)));
  }
}

}  // namespace
}  // namespace zelvoclient
