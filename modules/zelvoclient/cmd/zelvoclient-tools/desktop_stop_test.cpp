// Stopping, waiting and detached starts: the pause-counting rules with a
// fake Kill and Sleep over a fake /proc, and stop against real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "desktop.h"
#include "support/fake_proc.h"
#include "support/files.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace zelvoclient {
namespace {

using namespace std::chrono_literals;
using meshtest::accountProc;
using meshtest::addProc;
using meshtest::TempDir;

constexpr int kUID = 1000;

struct Sent {
  long pid;
  int signal;
  bool operator==(const Sent&) const = default;
};

// A fake machine whose processes react to signals as told: ends on SIGTERM
// (after some pauses), ignores it, or cannot be signalled at all.
class FakeStop : public testing::Test {
 protected:
  // A process that ends may also stay as a zombie that nobody collects.
  // Besides those that end, ignore or cannot be signalled: one gone by the
  // time SIGTERM comes, one that ignores SIGTERM and is gone by the time
  // SIGKILL comes, one that ignores SIGTERM and may not be sent SIGKILL, and
  // one that ignores SIGTERM and ends (as a zombie) when another is forced.
  enum class Reaction {
    EndsOnTerm,
    ZombieOnTerm,
    IgnoresTerm,
    Unsignallable,
    GoneAtTerm,
    GoneBeforeKill,
    RefusesKill,
    EndsWhenAnotherIsKilled,
  };

  void SetUp() override {
    std::filesystem::create_directories(root / "proc");
    m.Root = root.path();
    m.UID = kUID;
    m.Kill = [this](long pid, int sig) -> Error {
      sent.push_back({pid, sig});
      const Reaction r = reactions.at(pid);
      Error gone = Error::Wrap("cannot signal process", ErrNoSuchProcess);
      Error refused = Error::New("cannot signal process: operation not permitted");
      if (r == Reaction::Unsignallable) return refused;
      if (sig == SIGTERM && r == Reaction::GoneAtTerm) {
        end(pid);
        return gone;
      }
      if (sig == SIGKILL && r == Reaction::GoneBeforeKill) {
        end(pid);
        return gone;
      }
      if (sig == SIGKILL && r == Reaction::RefusesKill) return refused;
      if (sig == SIGKILL) {
        for (const auto& [other, reaction] : reactions) {
          if (reaction == Reaction::EndsWhenAnotherIsKilled) becomeZombie(other);
        }
      }
      if (sig == SIGTERM && r == Reaction::ZombieOnTerm) becomeZombie(pid);
      if (sig == SIGKILL || (r == Reaction::EndsOnTerm && pausesToEnd.at(pid) == 0)) end(pid);
      return {};
    };
    m.Sleep = [this](Duration d) {
      pauses.push_back(d);
      for (auto& [pid, left] : pausesToEnd) {
        if (left > 0 && --left == 0) end(pid);
      }
    };
  }

  void add(long pid, const std::string& comm, Reaction r, int pausesBeforeEnding = 0) {
    addProc(root.path(), accountProc(pid, comm, kUID));
    reactions[pid] = r;
    pausesToEnd[pid] = r == Reaction::EndsOnTerm ? pausesBeforeEnding : -1;
  }
  void end(long pid) { std::filesystem::remove_all(root / ("proc/" + std::to_string(pid))); }
  void becomeZombie(long pid) {
    meshtest::writeFile(root / ("proc/" + std::to_string(pid) + "/stat"),
                        meshtest::statLine(pid, "x", 42, 'Z'));
  }

  static nlohmann::json lists(const Stopped& s) {
    const auto list = [](const std::optional<std::vector<long>>& l) {
      return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
    };
    return {{"ended", list(s.ended)}, {"killed", list(s.killed)}};
  }

  TempDir root;
  Machine m;
  std::map<long, Reaction> reactions;
  std::map<long, int> pausesToEnd;
  std::vector<Sent> sent;
  std::vector<Duration> pauses;
};

TEST_F(FakeStop, NoSuchProcessesNoSignalNoPause) {
  EXPECT_EQ(lists(m.stop(5s, {"dozazevev", "zelvotraylaunch"})),
            (nlohmann::json{{"ended", nullptr}, {"killed", nullptr}}));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FakeStop, EndedOnTermStopsWaitingAtTheFirstEmptyCheck) {
  add(7, "dozazevev", Reaction::EndsOnTerm, 3);
  add(8, "zelvotraylaunch", Reaction::EndsOnTerm, 0);
  EXPECT_EQ(lists(m.stop(5s, {"zelvotraylaunch", "dozazevev"})),
            (nlohmann::json{{"ended", {8, 7}}, {"killed", nullptr}}));
  EXPECT_EQ(sent, (std::vector<Sent>{{8, SIGTERM}, {7, SIGTERM}}));
  EXPECT_EQ(pauses, std::vector<Duration>(3, 200ms));
}

TEST_F(FakeStop, IgnoredTermIsKilledAfterTwentyFivePauses) {
  add(7, "dozazevev", Reaction::IgnoresTerm);
  add(9, "dozazevev", Reaction::EndsOnTerm, 2);
  EXPECT_EQ(lists(m.stop(5s, {"dozazevev"})), (nlohmann::json{{"ended", {9}}, {"killed", {7}}}));
  EXPECT_EQ(pauses, std::vector<Duration>(25, 200ms));
  EXPECT_EQ(sent, (std::vector<Sent>{{7, SIGTERM}, {9, SIGTERM}, {7, SIGKILL}}));
}

TEST_F(FakeStop, AZombieHasEndedThoughNobodyCollectsIt) {
  add(7, "dozazevev", Reaction::ZombieOnTerm);
  add(8, "dozazevev", Reaction::EndsOnTerm, 2);
  EXPECT_EQ(lists(m.stop(5s, {"dozazevev"})),
            (nlohmann::json{{"ended", {7, 8}}, {"killed", nullptr}}));
  EXPECT_EQ(pauses, std::vector<Duration>(2, 200ms));
  EXPECT_EQ(sent, (std::vector<Sent>{{7, SIGTERM}, {8, SIGTERM}}));
  EXPECT_EQ(m.procs("dozazevev"), std::nullopt);
}

TEST_F(FakeStop, GraceZeroKillsAtOnce) {
  add(7, "dozazevev", Reaction::IgnoresTerm);
  add(8, "dozazevev", Reaction::EndsOnTerm, 0);
  EXPECT_EQ(lists(m.stop(0s, {"dozazevev"})), (nlohmann::json{{"ended", {8}}, {"killed", {7}}}));
  EXPECT_TRUE(pauses.empty());
}

// A process listed a moment ago and gone when it is signalled has ended; one
// that may not be signalled is in neither list, and so is one that may no
// longer be forced. One that is gone, or has become a zombie, by the time it
// would be forced ended without being killed.
TEST_F(FakeStop, SignalsThatFindNoProcessOrAreRefused) {
  using R = Reaction;
  const struct {
    const char* what;
    std::vector<std::pair<long, Reaction>> procs;
    nlohmann::json want;
    std::vector<Sent> sent;
    std::size_t pauses;
  } cases[] = {
      {"gone when asked",
       {{7, R::GoneAtTerm}},
       {{"ended", {7}}, {"killed", nullptr}},
       {{7, SIGTERM}},
       0},
      {"may not be signalled",
       {{7, R::Unsignallable}},
       {{"ended", nullptr}, {"killed", nullptr}},
       {{7, SIGTERM}},
       0},
      {"both beside one that ends",
       {{7, R::Unsignallable}, {8, R::GoneAtTerm}, {9, R::EndsOnTerm}},
       {{"ended", {8, 9}}, {"killed", nullptr}},
       {{7, SIGTERM}, {8, SIGTERM}, {9, SIGTERM}},
       0},
      {"gone before it is forced",
       {{8, R::GoneBeforeKill}},
       {{"ended", {8}}, {"killed", nullptr}},
       {{8, SIGTERM}, {8, SIGKILL}},
       5},
      {"may no longer be forced",
       {{8, R::RefusesKill}},
       {{"ended", nullptr}, {"killed", nullptr}},
       {{8, SIGTERM}, {8, SIGKILL}},
       5},
      {"ends as another is forced",
       {{7, R::IgnoresTerm}, {8, R::EndsWhenAnotherIsKilled}},
       {{"ended", {8}}, {"killed", {7}}},
       {{7, SIGTERM}, {8, SIGTERM}, {7, SIGKILL}},
       5},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root / "proc");
    reactions.clear();
    pausesToEnd.clear();
    sent.clear();
    pauses.clear();
    for (const auto& [pid, reaction] : c.procs) add(pid, "dozazevev", reaction);
    EXPECT_EQ(lists(m.stop(1s, {"dozazevev"})), c.want) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(pauses.size(), c.pauses) << c.what;
  }
}

// A forked child that has not yet run a program of its own is not listed as
// a run of its own, but a stop ends it too: left alone, it could still start
// the program it was forked for.
TEST_F(FakeStop, EndsAForkWithTheProcessThatForkedIt) {
  add(8, "zelvotraylaunch", Reaction::EndsOnTerm);
  add(9, "zelvotraylaunch", Reaction::EndsOnTerm);
  meshtest::writeFile(root / "proc/9/stat", meshtest::statLine(9, "zelvotraylaunch", 42, 'S', 8));
  ASSERT_EQ(m.procs("zelvotraylaunch")->size(), 1u);
  EXPECT_EQ(lists(m.stop(5s, {"zelvotraylaunch"})),
            (nlohmann::json{{"ended", {8, 9}}, {"killed", nullptr}}));
}

TEST_F(FakeStop, StopProcsOfAnAbsentList) {
  EXPECT_EQ(lists(m.stopProcs(5s, std::nullopt)),
            (nlohmann::json{{"ended", nullptr}, {"killed", nullptr}}));
}

TEST_F(FakeStop, WaitForLooksAtOnceThenEveryQuarterSecond) {
  add(7, "dozazevev", Reaction::IgnoresTerm);
  auto ps = m.waitFor("dozazevev", 4s);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->at(0).PID, 7);
  EXPECT_TRUE(pauses.empty());

  EXPECT_EQ(m.waitFor("zelvotraylaunch", 4s), std::nullopt);
  EXPECT_EQ(pauses, std::vector<Duration>(16, 250ms));

  pauses.clear();
  m.Sleep = [&](Duration d) {
    pauses.push_back(d);
    if (pauses.size() != 3) return;
    auto launcher = accountProc(12, "zelvotraylaunch", kUID);
    launcher.cmdline = "/opt/zelvoclient/zelvotraylauncher";
    addProc(root.path(), launcher);
  };
  ps = m.waitForOf("zelvotraylaunch", "zelvotraylauncher", 4s);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->at(0).PID, 12);
  EXPECT_EQ(pauses.size(), 3u);
}

struct Call {
  std::vector<std::string> env;
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

TEST(Detach, StopsTheOldUnitThenStartsTheNewOne) {
  Machine m = NewMachine();
  std::vector<Call> calls;
  // Each command's deadline and the moment it was run.
  std::vector<std::pair<Context, std::chrono::steady_clock::time_point>> deadlines;
  Output start;
  m.Run = [&](const Context& ctx, const std::vector<std::string>& env, const std::string& name,
              const std::vector<std::string>& args) {
    calls.push_back({env, name, args});
    deadlines.emplace_back(ctx, std::chrono::steady_clock::now());
    return name == "systemctl" ? Output{"", "Unit not loaded.", 5, {}, false} : start;
  };
  Session s;
  s.Display = ":0";
  s.RuntimeDir = "/run/user/1000";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.detach(s, "U", {"P"}));
  const std::vector<std::string> env = {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000"};
  EXPECT_EQ(calls,
            (std::vector<Call>{
                {env, "systemctl", {"--user", "stop", "U.service"}},
                {env,
                 "systemd-run",
                 {"--user", "--collect", "--quiet", "--unit=U", "--setenv=DISPLAY=:0", "--", "P"}},
            }));
  ASSERT_EQ(deadlines.size(), 2u);
  const Duration timeouts[] = {5s, 8s};
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(deadlines[i].first.deadline, before + timeouts[i]);
    EXPECT_LE(deadlines[i].first.deadline, deadlines[i].second + timeouts[i]);
  }

  calls.clear();
  s.XAuthority = "/home/op/.Xauthority";
  start = Output{
      "", "Failed to start transient service unit: Unit U.service already exists.\n", 1, {}, false};
  EXPECT_EQ(m.detach(s, "U", {"/opt/zelvoclient/zelvotraylauncher", "-x"}).message(),
            "systemd-run --user --collect --quiet --unit=U --setenv=DISPLAY=:0 "
            "--setenv=XAUTHORITY=/home/op/.Xauthority -- /opt/zelvoclient/zelvotraylauncher -x "
            "exited 1: Failed to start transient service unit: Unit U.service already exists.");
  start = Output{"", "", 127, ErrNotInstalled, false};
  EXPECT_EQ(m.detach(s, "U", {"P"}).message(), "systemd-run is not installed on this machine");
}

TEST(RealStop, EndsOnTermOrIsKilledAfterTheGrace) {
  TempDir dir;
  const std::string polite = meshtest::uniqueName("dzvp");
  const std::string stubborn = meshtest::uniqueName("dzvs");
  meshtest::RealProcess a(dir, polite, {});
  meshtest::RealProcess b(dir, stubborn, meshtest::RealProcess::Options().ignoringTerm());
  const Machine m = NewMachine();
  const Stopped s = m.stop(1s, {polite, stubborn});
  EXPECT_EQ(s.ended, std::vector<long>{a.pid()});
  EXPECT_EQ(s.killed, std::vector<long>{b.pid()});
  a.awaitEnd();
  b.awaitEnd();
  EXPECT_EQ(m.procs(polite), std::nullopt);
  EXPECT_EQ(m.procs(stubborn), std::nullopt);
}

// The process's parent, here the test, never collects it: once it has ended
// on SIGTERM it stays a zombie, which the stop counts as ended at once and
// the process table no longer shows.
TEST(RealStop, AZombieThatNobodyCollectsHasEnded) {
  TempDir dir;
  const std::string name = meshtest::uniqueName("dzvz");
  meshtest::RealProcess p(dir, name, meshtest::RealProcess::Options().neverCollected());
  const Machine m = NewMachine();
  const auto started = std::chrono::steady_clock::now();
  const Stopped s = m.stop(5s, {name});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(s.ended, std::vector<long>{p.pid()});
  EXPECT_EQ(s.killed, std::nullopt);
  EXPECT_TRUE(exists("/proc/" + std::to_string(p.pid()))) << "the zombie is still there";
  EXPECT_EQ(m.procs(name), std::nullopt);
}

}  // namespace
}  // namespace zelvoclient
