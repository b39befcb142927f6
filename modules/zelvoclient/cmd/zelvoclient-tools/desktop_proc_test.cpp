// The process table over a fake /proc that shows what real processes cannot
// (other accounts, odd stat lines, unreadable and odd files) and over the
// machine's own /proc with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop.h"
#include "support/fake_proc.h"
#include "support/files.h"
#include "support/named_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvoclient {
namespace {

using namespace std::string_literals;
using meshtest::accountProc;
using meshtest::addProc;
using meshtest::FakeProc;
using meshtest::statLine;
using meshtest::TempDir;
using meshtest::writeFile;

// A missing or unreadable Uid line reads as -1, so it can't pass for this account, while kUID + 1
// stands for somebody else's processes.
constexpr int kUID = 1000;

// An absent list becomes JSON null, not an empty array, so a comparison tells the two apart. The
// entries go through to_json, which leaves out an empty started_in or since.
nlohmann::ordered_json asJson(const Procs& ps) {
  if (!ps) return nullptr;
  return *ps;
}

// Points Root at a temporary directory, so the table is read from files the test writes. The boot
// time set here is the base of each expected "since" unless a test rewrites proc/stat.
class FakeProcTable : public testing::Test {
 protected:
  void SetUp() override {
    m.Root = root.path();
    m.UID = kUID;
    writeFile(root / "proc/stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n");
  }
  TempDir root;
  Machine m;
};

TEST_F(FakeProcTable, ListsTheAccountsProcessesOfOneName) {
  FakeProc a = accountProc(10, "dozazevev", kUID);
  // The s suffix keeps the text past the first NUL. commandLine turns each NUL into a blank and
  // trims the last one away.
  a.cmdline = "/opt/zelvoclient/dozazevev\0--tray\0x\0"s;
  a.cgroup =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
      "mesh-zelvoclient-tray.service\n";
  // 12345 ticks at 100 a second are 123 whole seconds, which takes the boot time of 22:13:20 to
  // 22:15:23. The 12399 ticks of process 9 give the same second, because the division drops the
  // rest.
  a.stat = statLine(10, "dozazevev", 12345);
  FakeProc b = accountProc(9, "dozazevev", kUID);
  b.cgroup = "0::/\n";
  b.stat = statLine(9, "a) (b", 12399);
  FakeProc shortStat = accountProc(100, "dozazevev", kUID);
  // Only the first line counts, and of it what follows the last colon, so the unit is x.scope and
  // the second line has no effect.
  shortStat.cgroup = "12:pids:/system.slice/x.scope\n0::/ignored.scope\n";
  // Four fields follow the name where startOf needs twenty, so the process is listed without a
  // "since".
  shortStat.stat = "100 (dozazevev) S 1 2 3";
  FakeProc other = accountProc(11, "dozazevev", kUID + 1);
  FakeProc noStatus = accountProc(12, "dozazevev", kUID);
  noStatus.status.reset();
  // A name that is only the beginning of the wanted one must not match, as scan compares whole
  // names.
  FakeProc otherName = accountProc(13, "dozazeve", kUID);
  // Exited, but its parent never collected it: it runs nothing.
  FakeProc zombie = accountProc(14, "dozazevev", kUID);
  zombie.stat = "14 (dozazevev) Z 1 14 0 0 -1 4194316 100 0 0 0 1 2 0 0 20 0 1 0 12345";
  for (const auto& p : {a, b, shortStat, other, noStatus, otherName, zombie}) {
    addProc(root.path(), p);
  }
  std::filesystem::create_directories(root / "proc/self");
  std::filesystem::create_directories(root / "proc/sys");

  // The order is by number: 9, 10, 100. Sorted as text, 10 and 100 would come before 9.
  EXPECT_EQ(asJson(m.procs("dozazevev")), nlohmann::ordered_json::parse(R"([
    {"pid": 9, "command": "dozazevev", "started_in": "/", "since": "2023-11-14T22:15:23Z"},
    {"pid": 10, "command": "/opt/zelvoclient/dozazevev --tray x",
     "started_in": "mesh-zelvoclient-tray.service", "since": "2023-11-14T22:15:23Z"},
    {"pid": 100, "command": "dozazevev", "started_in": "x.scope"}
  ])"));
  EXPECT_EQ(m.procs("nothing"), std::nullopt);
}

TEST_F(FakeProcTable, WithoutBootTimeNoProcessHasSince) {
  // bootTime accepts a btime line of exactly two fields. These have one and three, so it returns
  // 0, which startOf takes as unknown.
  writeFile(root / "proc/stat", "btime\nbtime 1 2\n");
  FakeProc p = accountProc(5, "i3", kUID);
  p.stat = statLine(5, "i3", 500);
  addProc(root.path(), p);
  const auto ps = m.procs("i3");
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->at(0).Since, "");
}

TEST_F(FakeProcTable, OddFilesNeverFailTheTable) {
  // comm a directory, status binary, cmdline enormous, stat binary, cgroup
  // a named pipe: each process is skipped or shown with what could be read.
  FakeProc dirComm = accountProc(20, "x", kUID);
  dirComm.comm.reset();
  addProc(root.path(), dirComm);
  std::filesystem::create_directories(root / "proc/20/comm");
  FakeProc binaryStatus = accountProc(21, "x", kUID);
  // The line has no second field, so uidOf finds no id and returns -1, and the process is skipped.
  binaryStatus.status = "\0\xff\x01Uid:\0"s;
  FakeProc odd = accountProc(22, "x", kUID);
  odd.cmdline = std::string(3 << 20, 'a');
  // Nothing follows the parenthesis, so there is neither a state, a parent nor a start time. The
  // process still counts as running and heads its own run.
  odd.stat = "\xff\0)"s;
  for (const auto& p : {binaryStatus, odd}) addProc(root.path(), p);
  // Opening a pipe that has no writer normally blocks a reader, so this would hang the test if the
  // cgroup file were opened that way.
  ASSERT_EQ(::mkfifo((root / "proc/22/cgroup").c_str(), 0600), 0);

  const auto ps = m.procs("x");
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ(ps->at(0).PID, 22);
  EXPECT_EQ(ps->at(0).Command.size(), 3u << 20);
  EXPECT_EQ(ps->at(0).StartedIn, "");
  EXPECT_EQ(ps->at(0).Since, "");

  Machine noProc;
  noProc.Root = root / "absent";
  EXPECT_EQ(noProc.procs("x"), std::nullopt);
  EXPECT_EQ(noProc.bootTime(), 0);
}

TEST_F(FakeProcTable, ProcsOfKeepsProgramsNamedFirstOrSecond) {
  const std::pair<long, std::string> lines[] = {
      {1, "/opt/zelvoclient/dozazevev"},
      {2, "/bin/sh\0/opt/zelvoclient/dozazevev\0--x"s},
      {3, "/usr/bin/env\0LANG=C\0/opt/zelvoclient/dozazevev"s},
      {4, "dozazevev"},
      {5, ""},
  };
  for (const auto& [pid, cmdline] : lines) {
    FakeProc p = accountProc(pid, "dozazevev", kUID);
    p.cmdline = cmdline;
    addProc(root.path(), p);
  }
  const auto pids = [](const Procs& ps) {
    std::vector<long> out;
    if (ps) {
      for (const auto& p : *ps) out.push_back(p.PID);
    }
    return out;
  };
  // Process 2 matches by its second field, behind the shell. Process 3 has the path third, behind
  // env and a variable, and is dropped. Process 5 has an empty command line, so its command is the
  // kernel's name, which matches.
  EXPECT_EQ(pids(m.procsOf("dozazevev", "dozazevev")), (std::vector<long>{1, 2, 4, 5}));
  EXPECT_EQ(pids(m.procsOf("dozazevev", "")), pids(m.procs("dozazevev")));
  EXPECT_EQ(pids(m.procsOf("dozazevev", "")), (std::vector<long>{1, 2, 3, 4, 5}));
  // When the word filters out every process the result is absent, the same as when none was found.
  EXPECT_EQ(m.procsOf("dozazevev", "zelvotraylauncher"), std::nullopt);
  EXPECT_EQ(m.procsOf("absent", ""), std::nullopt);
}

// A program that forks keeps its command name in the child until the child
// runs a program of its own: such a child belongs to its parent's run and is
// listed only when every process is asked for. Each process below is the
// account's launcher unless it says otherwise; parent 1 is outside the table.
TEST_F(FakeProcTable, AForkBelongsToTheRunOfTheProcessThatForkedIt) {
  // The default name has 15 bytes, the most the kernel keeps, so it is the form under which a
  // longer launcher name shows up in the table.
  struct Process {
    long pid;
    long parent;  // 0: the stat line cannot be read
    std::string comm = "zelvotraylaunch";
    int uid = kUID;
    char state = 'S';
  };
  using Pids = std::vector<long>;
  // runHeads sees one name's list at a time, after scan has dropped other accounts and ended
  // processes, so a parent missing from that list makes its child a head. With {10, 12}, {12, 1},
  // process 10 climbs one step to 12 and is left out, while 12 climbs none and stays. In the loop
  // of 10 and 11 the climb stops at three steps, more than the two listed processes, and both are
  // kept.
  const struct {
    const char* what;
    std::vector<Process> procs;
    Pids launchers;  // one per run
    Pids trays;
    Pids every;  // every launcher
  } cases[] = {
      {"a launcher and its fork", {{10, 1}, {11, 10}}, {10}, {}, {10, 11}},
      {"the fork's own fork", {{10, 1}, {11, 10}, {12, 11}}, {10}, {}, {10, 11, 12}},
      {"a fork listed before its parent", {{10, 12}, {12, 1}}, {12}, {}, {10, 12}},
      {"two runs, each with a fork",
       {{10, 1}, {11, 10}, {20, 1}, {21, 20}},
       {10, 20},
       {},
       {10, 11, 20, 21}},
      {"a child that runs the tray", {{10, 1}, {11, 10, "dozazevev"}}, {10}, {11}, {10}},
      {"a child of a parent of another name", {{9, 1, "dozazevev"}, {10, 9}}, {10}, {9}, {10}},
      {"a parent of another account",
       {{10, 1, "zelvotraylaunch", kUID + 1}, {11, 10}},
       {11},
       {},
       {11}},
      {"a parent that has ended",
       {{10, 1, "zelvotraylaunch", kUID, 'Z'}, {11, 10}},
       {11},
       {},
       {11}},
      {"a child whose parent cannot be read", {{10, 1}, {11, 0}}, {10, 11}, {}, {10, 11}},
      {"parents in a loop", {{10, 11}, {11, 10}}, {10, 11}, {}, {10, 11}},
  };
  const auto pids = [](const Procs& ps) {
    Pids out;
    for (const Proc& p : ps.value_or(std::vector<Proc>{})) out.push_back(p.PID);
    return out;
  };
  for (const auto& c : cases) {
    // Processes of the previous case would otherwise stay in the table. The boot time goes with
    // them and has to be written again.
    std::filesystem::remove_all(root / "proc");
    writeFile(root / "proc/stat", "btime 1700000000\n");
    for (const Process& p : c.procs) {
      FakeProc f = accountProc(p.pid, p.comm, p.uid);
      // "garbled" has no closing parenthesis, so parentOf finds no fields and the process counts
      // as one without a known parent.
      f.stat = p.parent == 0 ? "garbled" : statLine(p.pid, p.comm, 100, p.state, p.parent);
      addProc(root.path(), f);
    }
    // Named follows the order of the names asked for, so index 0 holds the launchers and index 1
    // the trays.
    const auto found = m.scan({"zelvotraylaunch", "dozazevev"}, false);
    EXPECT_EQ(pids(found.Named[0]), c.launchers) << c.what;
    EXPECT_EQ(pids(found.Named[1]), c.trays) << c.what;
    EXPECT_EQ(pids(m.procs("zelvotraylaunch")), c.launchers) << c.what;
    EXPECT_EQ(pids(m.procs("zelvotraylaunch", Listing::Every)), c.every) << c.what;
  }
}

// The 7 inside the second name must not be taken for a field. A parent of 0 is reported as none,
// as is a field that is missing or not a number.
TEST(ParentOf, IsTheSecondFieldAfterTheName) {
  const std::pair<std::string, std::optional<long>> cases[] = {
      {statLine(11, "zelvotraylaunch", 100, 'S', 10), 10},
      {statLine(11, "a) (b 7", 100, 'S', 10), 10},
      {statLine(1, "init", 100, 'S', 0), std::nullopt},
      {"11 (x) S", std::nullopt},
      {"11 (x) S -", std::nullopt},
      {"11 x S 10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stat, want] : cases) EXPECT_EQ(parentOf(stat), want) << stat;
}

// Only the command is replaced; the pid and unit stay. An absent list comes back as an empty
// vector, so callers can loop over it without a check.
TEST(Named, ReplacesTheCommandAndIsNeverAbsent) {
  EXPECT_TRUE(named(std::nullopt, "zelvotraylauncher").empty());
  const auto ps =
      named(std::vector<Proc>{{7, "zelvotraylaunch -x", "a.scope", ""}}, "zelvotraylauncher");
  EXPECT_EQ(nlohmann::ordered_json(ps).dump(),
            R"([{"pid":7,"command":"zelvotraylauncher","started_in":"a.scope"}])");
}

// The first of the ids on the line is taken. A Uid line whose first value is not a number is
// passed over and the search goes on, which is how 42 is found. The label must match in case.
TEST(UidOf, TakesTheRealUserId) {
  TempDir dir;
  const std::pair<std::string, int> cases[] = {
      {"Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\n", 1000},
      {"Uid: x 5\nUid:\t42\t0\t0\t0\n", 42},
      {"Uid:\n", -1},
      {"uid:\t7\n", -1},
      {"", -1},
  };
  for (const auto& [status, want] : cases) {
    writeFile(dir / "status", status);
    EXPECT_EQ(uidOf(dir.path()), want) << status;
  }
  EXPECT_EQ(uidOf(dir / "absent"), -1);
}

TEST(StartOf, CountsFieldsFromTheLastParenthesis) {
  // The start time is the twentieth field after the name. Division rounds toward zero, so -250
  // ticks are -2 seconds and give 1699999998, not 1699999997. A boot time of 0 yields nothing even
  // with a good line, and the twenty-digit value does not fit in 64 bits.
  struct Case {
    std::string stat;
    std::int64_t boot;
    std::optional<std::int64_t> want;
  } cases[] = {
      {statLine(1, "x", 12345), 1700000000, 1700000123},
      {statLine(1, "a) (b", 199), 1700000000, 1700000001},
      {statLine(1, "x", -250), 1700000000, 1699999998},
      {statLine(1, "x", 12345), 0, std::nullopt},
      {"1 (x) S 1 2 3", 1700000000, std::nullopt},
      {"no parenthesis at all 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", 1, std::nullopt},
      {statLine(1, "x", 0).replace(statLine(1, "x", 0).find(" 0 1000"), 2, " z"), 1, std::nullopt},
      {statLine(1, "x", 0).replace(statLine(1, "x", 0).find(" 0 1000"), 2, " 99999999999999999999"),
       1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(startOf(c.stat, c.boot), c.want) << c.stat;
  // 100 ticks add one second to the largest value, so the checked addition overflows and no moment
  // is returned.
  EXPECT_EQ(startOf(statLine(1, "x", 100), INT64_MAX), std::nullopt);
}

TEST(ReadTrimmed, WholeFileTrimmedNulKept) {
  TempDir dir;
  // NUL is not white space, so trimming stops at the first one and at the last one. commandLine
  // relies on this to find the separators still in place.
  writeFile(dir / "f", " \t\n\0a b\0\n\n"s);
  EXPECT_EQ(readTrimmed(dir / "f"), "\0a b\0"s);
  EXPECT_EQ(readTrimmed(dir / "absent"), "");
  EXPECT_EQ(readTrimmed(dir.path()), "");
}

TEST(RealProcTable, FindsTheAccountsRealProcessesByKernelName) {
  TempDir dir;
  const std::string comm = meshtest::uniqueName("dzv");
  // The kernel keeps 15 bytes of the name.
  const std::string longName = meshtest::uniqueName("zelvotraylauncher");
  meshtest::RealProcess first(dir, comm, meshtest::RealProcess::Options().withArgs({"300", "1"}));
  meshtest::RealProcess second(dir, comm, {});
  meshtest::RealProcess launcher(dir, longName, {});
  const Machine m = NewMachine();

  const auto ps = m.procs(comm);
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 2u);
  // Pids can wrap around, so the process started first may have the higher one and stand second in
  // the sorted list.
  const auto& p = ps->at(first.pid() < second.pid() ? 0 : 1);
  EXPECT_EQ(p.PID, first.pid());
  EXPECT_EQ(p.Command, first.program() + " 300 1");
  EXPECT_NE(p.StartedIn, "");
  // The start moment can't be known beforehand, so only the length of the text is checked.
  EXPECT_EQ(p.Since.size(), std::string("2026-10-07T19:28:11Z").size());
  EXPECT_LT(ps->at(0).PID, ps->at(1).PID);

  const auto found = m.procs(longName.substr(0, 15));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(0).PID, launcher.pid());
  // The kernel's name is cut to 15 bytes, so the full name equals none in the table.
  EXPECT_EQ(m.procs(longName), std::nullopt);

  Machine other = NewMachine();
  other.UID = m.UID + 4242;
  EXPECT_EQ(other.procs(comm), std::nullopt);
}

// A shell that forks a subshell, which runs no program of its own: both carry
// the script's name. The subshell waits to open a pipe that nobody writes, so
// neither starts another process.
TEST(RealProcTable, AForkIsPartOfItsParentsRunAndEndsWithIt) {
  TempDir dir;
  const std::string name = meshtest::uniqueName("dzvf");
  writeFile(dir / name, "#!/bin/sh\n(read line <\"$1\") &\nwait\n");
  ASSERT_EQ(::chmod((dir / name).c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const Machine m = NewMachine();
  const pid_t shell = meshtest::startProcess({dir / name, dir / "pipe"});
  // Cleans up even when an assertion leaves the test early. It asks for every process, since the
  // run alone would name only the shell and leave the subshell blocked on the pipe. Only the shell
  // is the test's own child, so it alone is waited for. The machine is held by reference and must
  // be declared before this object.
  struct Reap {
    pid_t pid;
    const Machine& m;
    std::string name;
    ~Reap() {
      for (const Proc& p : m.procs(name, Listing::Every).value_or(std::vector<Proc>{})) {
        ::kill(static_cast<pid_t>(p.PID), SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
    }
  } reap{shell, m, name};

  Procs every;
  // The shell needs time to start and fork, so the table is polled for about five seconds at most.
  // Until the script's name appears the list is absent, hence the check before its size.
  for (int i = 0; i < 500 && (!every || every->size() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    every = m.procs(name, Listing::Every);
  }
  ASSERT_TRUE(every);
  ASSERT_EQ(every->size(), 2u);
  const auto runs = m.procs(name);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).PID, shell);

  // Although procs lists one run, stopping by name has to end both of its processes, so two are
  // expected here.
  const Stopped s = m.stop(std::chrono::seconds(5), {name});
  ASSERT_TRUE(s.ended);
  EXPECT_EQ(s.ended->size(), 2u);
  EXPECT_EQ(s.killed, std::nullopt);
}

}  // namespace
}  // namespace zelvoclient
