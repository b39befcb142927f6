// Desktop session discovery over a fake /proc (ranking, other accounts, odd
// environments) and with real processes of a private account.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop.h"
#include "support/fake_proc.h"
#include "support/files.h"
#include "support/named_process.h"
#include "support/temp_dir.h"
#include "support/worlds.h"

namespace zelvoclient {
namespace {

using namespace std::string_literals;
using meshtest::accountProc;
using meshtest::addProc;
using meshtest::TempDir;

// The expected texts spell out this uid, in "uid 1000" and in the default /run/user/1000, and must
// change with it.
constexpr int kUID = 1000;

TEST(Session, PicksTheBestRankedHolderOfDisplay) {
  // The s suffix makes a std::string of the full length; as a plain C string the text would end at
  // its first NUL.
  const std::string x0 =
      "DISPLAY=:0\0XAUTHORITY=/home/op/.Xauthority\0"s
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\0"
      "XDG_RUNTIME_DIR=/run/user/1000\0"s;
  struct Process {
    long pid;
    std::string comm;
    int uid;
    std::string environ;
  };
  struct Case {
    std::string name;
    std::vector<Process> procs;
    // Holds the session as JSON or, when none is found, the message of the error. The js delimiter
    // is needed because the found_in text contains a parenthesis followed by a quote, which would
    // end a plain raw string.
    std::string want;
  } cases[] = {
      {"i3 before xterm",
       {{30, "xterm", kUID, "DISPLAY=:1\0"s},
        {20, "i3", kUID, x0},
        {40, "dunst", kUID, "DISPLAY=:2\0"s}},
       R"({"display":":0","xauthority":"/home/op/.Xauthority","bus":"unix:path=/run/user/1000/bus",)"
       R"js("runtime_dir":"/run/user/1000","found_in":"process i3 (pid 20)"})js"},
      {"higher pid among equals",
       {{9, "xterm", kUID, "DISPLAY=:9\0"s}, {10, "xterm", kUID, "DISPLAY=:10\0"s}},
       R"js({"display":":10","runtime_dir":"/run/user/1000","found_in":"process xterm (pid 10)"})js"},
      {"unlisted program",
       {{5, "firefox", kUID, "A=1\0DISPLAY=:3\0"s}},
       R"js({"display":":3","runtime_dir":"/run/user/1000","found_in":"process firefox (pid 5)"})js"},
      {"empty display, other account and no environment are no candidates",
       {{5, "i3", kUID, "DISPLAY=\0"s},
        {6, "i3", kUID + 1, "DISPLAY=:6\0"s},
        {7, "i3", kUID, ""},
        {8, "sway", kUID, "display=:8\0=DISPLAY\0"s}},
       "no graphical session for uid 1000 on this machine: no process of the account carries "
       "DISPLAY. Is anyone logged in to the desktop?"},
      {"no processes at all",
       {},
       "no graphical session for uid 1000 on this machine: no process "
       "of the account carries DISPLAY. Is anyone logged in to the "
       "desktop?"},
  };
  // In the first case i3 with pid 20 beats pids 30 and 40, so rank goes before pid. In the second,
  // 10 beats 9, which a comparison of the pids as text would get wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The directory is made even for the case without processes, so that it meets an empty table
    // and not a missing one.
    std::filesystem::create_directories(root / "proc");
    for (const auto& p : c.procs)
      addProc(root.path(), accountProc(p.pid, p.comm, p.uid, p.environ));
    Machine m;
    m.Root = root.path();
    m.UID = kUID;
    const auto r = m.session();
    EXPECT_EQ(r.err ? r.err.message() : nlohmann::ordered_json(r.value).dump(), c.want);
    if (r.err) {
      EXPECT_TRUE(r.err.Is(ErrNoSession));
    }
  }
}

TEST(Session, BusDerivedFromTheRuntimeDirectoryWhenItsSocketExists) {
  TempDir root;
  // The trailing slash of the runtime directory must not end up doubled in the bus path.
  addProc(root.path(), accountProc(4, "i3", kUID, "DISPLAY=:0\0XDG_RUNTIME_DIR=/run/user/77/\0"s));
  Machine m;
  m.Root = root.path();
  m.UID = kUID;
  EXPECT_EQ(m.session().value.Bus, "");
  // An empty regular file is enough, because the check asks whether the path exists and not
  // whether it is a socket. The second call sees it since the session is looked up anew.
  meshtest::writeFile(root / "run/user/77/bus", "");
  EXPECT_EQ(m.session().value.Bus, "unix:path=/run/user/77/bus");
}

TEST(Session, UnreadableFilesOnlyDropAProcess) {
  TempDir root;
  auto dirEnviron = accountProc(3, "i3", kUID);
  dirEnviron.environ.reset();
  addProc(root.path(), dirEnviron);
  // A directory in place of environ makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directories(root / "proc/3/environ");
  auto noComm = accountProc(2, "x", kUID, "DISPLAY=:2\0"s);
  noComm.comm.reset();
  addProc(root.path(), noComm);
  Machine m;
  m.Root = root.path();
  m.UID = kUID;
  // Process 3 would have won as i3, so pid 2 shows that it was dropped. A missing comm does not
  // drop a process: its name is empty, which leaves two spaces in the text.
  EXPECT_EQ(m.session().value.From, "process  (pid 2)");
}

TEST(ParseEnviron, SplitsAtNulAndTheFirstEquals) {
  // A=2 replaces A=1, B keeps "x=y", and C stays with an empty value. The entry without a name,
  // the one without an equals sign and the empty piece at the end vanish.
  const auto env = parseEnviron("A=1\0B=x=y\0=skipped\0NOEQ\0A=2\0C=\0\0"s);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
  EXPECT_TRUE(parseEnviron("").empty());
}

TEST(SessionEnv, OnlyTheSetVariablesInOrder) {
  Session s;
  s.Display = ":0";
  s.RuntimeDir = "/run/user/1000";
  EXPECT_EQ(s.Env(), (std::vector<std::string>{"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000"}));
  // These two are set last yet appear in the middle, as the order is that of Env and not of
  // assignment.
  s.XAuthority = "/x";
  s.Bus = "unix:path=/b";
  EXPECT_EQ(s.Env(), (std::vector<std::string>{"DISPLAY=:0", "XAUTHORITY=/x",
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/b",
                                               "XDG_RUNTIME_DIR=/run/user/1000"}));
}

// Only root can start processes under another uid, so the test has a precondition on the world it
// runs in.
TEST(RealSession, BorrowsTheEnvironmentOfARealProcessOfTheAccount) {
  MESHTEST_REQUIRE_WORLD(::geteuid() == 0 ? ""
                                          : "starting processes of a private account needs root");
  // A private account, so that nothing else on the machine takes part.
  const int uid = 40000 + ::getpid() % 20000;
  TempDir dir;
  meshtest::RealProcess xterm(
      dir, "xterm",
      meshtest::RealProcess::Options().withEnv({"DISPLAY=:7", "XAUTHORITY=/tmp/xa"}).asUid(uid));
  meshtest::RealProcess i3(dir, "i3",
                           meshtest::RealProcess::Options().withEnv({"DISPLAY=:8"}).asUid(uid));
  // sway is given no DISPLAY and so must not become the source, whatever its rank.
  meshtest::RealProcess noDisplay(dir, "sway", meshtest::RealProcess::Options().asUid(uid));
  Machine m = NewMachine();
  // The test runs as root, so the machine is told to look at the private account instead.
  m.UID = uid;
  const auto [s, err] = m.session();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Display, ":8");
  // The xterm has an XAUTHORITY and i3 has none. The empty value shows that a session comes from
  // one process and is not pieced together from several.
  EXPECT_EQ(s.XAuthority, "");
  EXPECT_EQ(s.From, "process i3 (pid " + std::to_string(i3.pid()) + ")");
  // Neither process was given XDG_RUNTIME_DIR, so this is the default built from the machine's
  // uid.
  EXPECT_EQ(s.RuntimeDir, "/run/user/" + std::to_string(uid));
}

}  // namespace
}  // namespace zelvoclient
