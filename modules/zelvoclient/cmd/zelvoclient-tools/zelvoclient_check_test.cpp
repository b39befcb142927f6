/*
 * Runs Check on a fake machine and compares its whole JSON answer, key order included, with the
 * expected text. The table test gives each case a fresh machine with nothing to report and changes
 * it, so an expected answer holds at most one finding. The other two tests cover several problems
 * at once, where the order of the findings counts, and a failed package query, which gives an
 * error in place of an answer.
 */
#include <gtest/gtest.h>

#include "zelvoclient.h"
#include "zelvoclient_fakemachine_test.h"

namespace zelvoclient {
namespace {

using meshtest::FakeMachine;
using meshtest::text;

// Everything in order: installed, service active and enabled, only the
// vendor's entry, dex present, one launcher and one tray in a session.
struct InOrder : FakeMachine {
  // The keys must match the command line exactly as the fake joins it, name and arguments with
  // single spaces. A command without an answer here fails with ErrNotInstalled.
  InOrder() {
    answer("pacman -Q zelvoclient-vpn", "zelvoclient-vpn 3.2.1-1\n");
    answer("systemctl is-active zelvoclient.service", "active\n");
    answer("systemctl is-enabled zelvoclient.service", "enabled\n");
    answer("dex --version", "dex 0.9.0\n");
    file("/etc/xdg/autostart/Dozazevev.desktop",
         "[Desktop Entry]\nExec=/opt/zelvoclient/zelvotraylauncher\n");
    // Without a session Check skips its count of launchers and trays, so the cases about them rely
    // on this.
    loggedIn();
    // Linux keeps 15 characters of a command name, so the launcher's 17 are cut to
    // "zelvotraylaunch" while its argv has the full name.
    proc(42, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
    proc(43, "dozazevev", {"/opt/zelvoclient/dozazevev"});
  }
};

// The quotes belong to the value: it is one JSON string, ready to be put in the "starts" list.
constexpr const char* kVendorStart = R"("XDG autostart: /etc/xdg/autostart/Dozazevev.desktop")";
constexpr const char* kF1 =
    R"({"what":"zelvoclient-vpn is not installed. It is outside the official repositories, so the mesh does not install it","do":"install it from the AUR by hand"})";
constexpr const char* kF2 =
    R"({"what":"the service zelvoclient.service is inactive and disabled","do":"push the module, which declares it running and enabled"})";
// The delimiter j is needed because the text has a parenthesis followed by a quote, after
// "Hidden=true", which would end a plain raw string early.
constexpr const char* kF4Hidden =
    R"j({"what":"the tray does not start with the session (Hidden=true)","do":"remove ~/.config/autostart/Dozazevev.desktop if it hides the vendor's entry; if the vendor's is gone, reinstall zelvoclient-vpn, whose install links it"})j";
constexpr const char* kF5 =
    R"({"what":"dex, which runs the XDG autostart entries at login, is not installed","do":"assign the i3 module, which installs it and runs it"})";
constexpr const char* kF7Launcher =
    R"({"what":"no zelvotraylauncher runs in the desktop session","do":"zelvoclient_restart"})";
constexpr const char* kF8Tray =
    R"({"what":"2 of dozazevev run","do":"zelvoclient_restart ends them all and starts one"})";

// Builds the expected answer from ready-made JSON pieces. "ok" follows from the findings, as it
// does in Check: answerOf("") gives ok true, an empty findings list and the vendor's start, while
// answerOf(kF1) gives ok false with that one finding.
std::string answerOf(const char* findings, const std::string& starts = kVendorStart) {
  const std::string list = findings;
  return std::string(R"({"ok":)") + (list.empty() ? "true" : "false") + R"(,"findings":[)" + list +
         R"(],"starts":[)" + starts + "]}";
}

TEST(Check, EachFindingWithItsExactText) {
  const std::string i3Line = "exec --no-startup-id /opt/zelvoclient/zelvotraylauncher";
  const struct {
    const char* what;
    std::function<void(FakeMachine&)> change;
    std::string want;
  } cases[] = {
      {"everything in order", [](FakeMachine&) {}, answerOf("")},
      {"not installed", [](FakeMachine& f) { f.answer("pacman -Q zelvoclient-vpn", "", 1); },
       answerOf(kF1)},
      {"service inactive and disabled",
       [](FakeMachine& f) {
         // The statuses 3 and 1 go with these words and must not turn them into "unknown": only an
         // error or empty output does that.
         f.answer("systemctl is-active zelvoclient.service", "inactive\n", 3);
         f.answer("systemctl is-enabled zelvoclient.service", "disabled\n", 1);
       },
       answerOf(kF2)},
      {"systemctl missing",
       [](FakeMachine& f) {
         // Only the first of the two questions fails, so the finding reads "unknown and enabled":
         // each word is found independently of the other.
         f.answer("systemctl is-active zelvoclient.service", [] {
           return Output{"", "", 127, ErrNotInstalled, false};
         });
       },
       answerOf(
           R"({"what":"the service zelvoclient.service is unknown and enabled","do":"push the module, which declares it running and enabled"})")},
      {"the account's own entry starts the tray",
       [](FakeMachine& f) {
         // The account's entry wins over the vendor's file, which is still there. It does start
         // the tray, so it is listed under "starts" as well as reported.
         f.file("/home/op/.config/autostart/Dozazevev.desktop",
                "[Desktop Entry]\nExec=/opt/zelvoclient/zelvotraylauncher --debug\n");
       },
       answerOf(
           R"({"what":"the account's own ~/.config/autostart/Dozazevev.desktop replaces the vendor's entry","do":"remove it, so the vendor's entry is the one start"})",
           R"("XDG autostart: ~/.config/autostart/Dozazevev.desktop")")},
      {"the account's own entry hides the vendor's",
       [](FakeMachine& f) {
         // Hidden is matched whatever its case, and the finding spells it "true". A hidden entry
         // starts nothing, so "starts" stays empty.
         f.file("/home/op/.config/autostart/Dozazevev.desktop", "[Desktop Entry]\nHidden=TRUE\n");
       },
       answerOf(kF4Hidden, "")},
      {"no entry at all",
       [](FakeMachine& f) {
         // With the vendor's file gone and none in the account, the reason in the finding changes
         // but the advice is the same as for a hidden entry.
         std::filesystem::remove(f.m.path("/etc/xdg/autostart/Dozazevev.desktop"));
       },
       answerOf(
           R"j({"what":"the tray does not start with the session (no such entry in ~/.config/autostart or /etc/xdg/autostart)","do":"remove ~/.config/autostart/Dozazevev.desktop if it hides the vendor's entry; if the vendor's is gone, reinstall zelvoclient-vpn, whose install links it"})j",
           "")},
      {"dex missing",
       [](FakeMachine& f) {
         // What counts is the error, not the 127: the next case exits with 2 and no error, and
         // passes.
         f.answer("dex --version", [] { return Output{"", "", 127, ErrNotInstalled, false}; });
       },
       answerOf(kF5)},
      {"dex runs but exits non-zero", [](FakeMachine& f) { f.answer("dex --version", "", 2); },
       answerOf("")},
      {"dex hangs",
       [](FakeMachine& f) {
         // A timeout sets the error too, so it gives the same finding as a missing dex.
         f.answer("dex --version", [] { return Output{"", "", 124, ErrTimedOut, false}; });
       },
       answerOf(kF5)},
      {"an i3 line starts the launcher",
       [&](FakeMachine& f) {
         f.file("/home/op/.config/i3/config",
                std::string(11, '\n') + "  " + i3Line + "\nbindsym $mod+t exec dozazevev\n");
       },
       answerOf(
           R"({"what":"a second start: ~/.config/i3/config:12: exec --no-startup-id /opt/zelvoclient/zelvotraylauncher","do":"remove the line; the vendor's autostart entry is the tray's one start"})",
           std::string(kVendorStart) +
               R"(,"window manager: ~/.config/i3/config:12: exec --no-startup-id /opt/zelvoclient/zelvotraylauncher")")},
      {"no launcher", [](FakeMachine& f) { std::filesystem::remove_all(f.m.path("/proc/42")); },
       answerOf(kF7Launcher)},
      {"two trays", [](FakeMachine& f) { f.proc(44, "dozazevev", {"/opt/zelvoclient/dozazevev"}); },
       answerOf(kF8Tray)},
      {"the launcher's fork, before it runs the tray",
       [](FakeMachine& f) {
         // The order matters: proc writes a stat file of its own, which forkOf then replaces with
         // one that names the parent.
         f.proc(45, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
         // A launcher whose parent is another launcher is not counted apart, so 42 and 45 make one
         // and nothing is reported.
         f.forkOf(45, "zelvotraylaunch", 42);
       },
       answerOf("")},
      {"two launchers, one started by the other's tray",
       [](FakeMachine& f) {
         f.proc(45, "zelvotraylaunch", {"/opt/zelvoclient/zelvotraylauncher"});
         // The parent is now the tray, 43, not a launcher, so 45 counts as a second one.
         f.forkOf(45, "zelvotraylaunch", 43);
       },
       answerOf(
           R"({"what":"2 of zelvotraylauncher run","do":"zelvoclient_restart ends them all and starts one"})")},
      {"nobody logged in, whatever runs",
       [](FakeMachine& f) {
         // Process 300 is the i3 that holds the session. With it gone, neither the missing
         // launcher nor the second tray is reported.
         std::filesystem::remove_all(f.m.path("/proc/300"));
         std::filesystem::remove_all(f.m.path("/proc/42"));
         f.proc(44, "dozazevev", {"/opt/zelvoclient/dozazevev"});
       },
       answerOf("")},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    InOrder fake;
    c.change(fake);
    const auto [answer, err] = Check(fake.m);
    ASSERT_FALSE(err) << c.what << ": " << err.message();
    EXPECT_EQ(text(answer), c.want) << c.what;
  }
}

// Starts from a bare machine, not InOrder, so dex has no answer and counts as missing, and no
// launcher runs.
TEST(Check, FindingsKeepTheOrderOfTheChecks) {
  FakeMachine fake;
  fake.answer("pacman -Q zelvoclient-vpn", "", 1);
  fake.answer("systemctl is-active zelvoclient.service", "inactive\n", 3);
  fake.answer("systemctl is-enabled zelvoclient.service", "disabled\n", 1);
  fake.file("/home/op/.config/autostart/Dozazevev.desktop", "[Desktop Entry]\nHidden=true\n");
  // Written before the main configuration yet expected after it, so the order of the lines does
  // not come from the order of writing. The quotes around the name do not hide the start and are
  // kept in the report.
  fake.file("/home/op/.config/i3/config.d/tray.conf", "exec_always 'dozazevev'\n");
  fake.file("/home/op/.config/i3/config", "exec zelvotraylauncher\n");
  fake.loggedIn();
  fake.proc(43, "dozazevev", {"dozazevev"});
  fake.proc(44, "dozazevev", {"dozazevev"});

  const auto [answer, err] = Check(fake.m);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(
      text(answer),
      std::string(R"({"ok":false,"findings":[)") + kF1 + "," + kF2 + "," + kF4Hidden + "," + kF5 +
          R"(,{"what":"a second start: ~/.config/i3/config:1: exec zelvotraylauncher","do":"remove the line; the vendor's autostart entry is the tray's one start"})"
          R"(,{"what":"a second start: ~/.config/i3/config.d/tray.conf:1: exec_always 'dozazevev'","do":"remove the line; the vendor's autostart entry is the tray's one start"})"
          "," +
          kF7Launcher + "," + kF8Tray +
          R"(],"starts":["window manager: ~/.config/i3/config:1: exec zelvotraylauncher",)"
          R"("window manager: ~/.config/i3/config.d/tray.conf:1: exec_always 'dozazevev'"]})");
}

// Exit status 1 with no output means "not installed", which is a finding. A query that ends with
// an error leaves that unknown, so Check returns the error before it makes any finding.
TEST(Check, FailsOnlyWhenThePackageCannotBeQueried) {
  InOrder fake;
  fake.answer("pacman -Q zelvoclient-vpn", [] { return Output{"", "", 124, ErrTimedOut, false}; });
  const auto [answer, err] = Check(fake.m);
  EXPECT_EQ(err.message(), "pacman gave no answer in time and was ended");
}

}  // namespace
}  // namespace zelvoclient
