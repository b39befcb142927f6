// What concerns the whole process: the standard streams while serving, the
// end of the process, signals and thread limits. Each test runs the test
// server as a child.
#include "support/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/requests.h"
#include "support/sanitizers.h"
#include "support/server.h"
#include "support/worlds.h"

namespace {

struct Finished {
  int status = -1;  // as a shell gives it
  std::string out;
  std::string err;
};

struct ServerRun {
  std::vector<std::string> args;
  std::string input;
  // The input ends once it is written and this many reply lines came.
  std::size_t repliesBeforeEnd = 0;
  bool closedOutput = false;  // standard output is a pipe nobody reads
  // The command that starts the server, when it is not started directly.
  std::vector<std::string> wrapper = {};
  // Runs before the first reply is read, with the started process's id.
  std::function<void(pid_t)> beforeReading = nullptr;
};

// Runs the test server and collects both its outputs until it ends; a server
// that stays silent for 60 s fails the test.
Finished runServer(const ServerRun& run) {
  std::vector<std::string> argv = run.wrapper;
  argv.push_back(STDIO_TEST_SERVER);
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  meshtest::Server server(argv);
  if (run.closedOutput) server.closeOutput();
  Finished f;
  {
    // The input is closed as soon as it is written, or once the replies that
    // must come first came; meanwhile the output is read.
    const bool closeWhenWritten = run.repliesBeforeEnd == 0;
    meshtest::BackgroundSend feed(server, run.input, closeWhenWritten);
    if (run.beforeReading) run.beforeReading(server.pid());
    for (std::size_t i = 0; i < run.repliesBeforeEnd; ++i) f.out += server.readLine() + "\n";
    if (!closeWhenWritten) {
      feed.finish();
      server.closeInput();
    }
    f.out += server.readRest();
  }
  f.status = server.wait();
  f.err = server.errors();
  return f;
}

std::string call(int id, const std::string& tool) { return meshtest::toolCall(id, tool) + "\n"; }

std::string ping(int id) { return meshtest::ping(id) + "\n"; }

std::string textReply(int id, const std::string& text) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"\")" +
         text + R"(\"","type":"text"}]}})" + "\n";
}

bool exitedWith(const Finished& f, int code) { return f.status == code; }

// The reply lines of f, sorted.
std::vector<std::string> sortedLines(const Finished& f) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, lf; (lf = f.out.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    lines.push_back(f.out.substr(start, lf - start + 1));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ProcessTest, StrayOutputReachesStandardErrorAndStandardInputIsEmpty) {
  const Finished f = runServer({{}, call(1, "print") + call(2, "stdin") + ping(3), 3});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  // Replies may leave in any order; each is one whole line.
  const std::vector<std::string> lines = sortedLines(f);
  std::vector<std::string> expected{textReply(1, "printed"), textReply(2, ""),
                                    R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                    "\n"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << f.out;
  EXPECT_NE(f.err.find("stray from the tool\n"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("stray from a child\n"), std::string::npos) << f.err;
}

TEST(ProcessTest, TheEndOfInputWaitsForTheRepliesOfTheCallsStillRunning) {
  const auto started = std::chrono::steady_clock::now();
  const Finished f = runServer({{}, call(1, "nap") + call(2, "nap") + ping(3)});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  // The ping overtakes the calls, whose replies come before the exit.
  const std::string pong = R"({"id":3,"jsonrpc":"2.0","result":{}})"
                           "\n";
  EXPECT_EQ(f.out.substr(0, pong.size()), pong);
  EXPECT_EQ(sortedLines(f),
            (std::vector<std::string>{textReply(1, "rested"), textReply(2, "rested"), pong}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(f.err, "");  // also no sanitizer report
}

// The reply to a call of tool still running when the wait at the end of
// input ran out.
std::string endingReply(int id, const std::string& tool) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"text":"the server is ending: )" + tool +
         R"( did not finish in time","type":"text"}],"isError":true}})" + "\n";
}

TEST(ProcessTest, EveryCallReadIsAnsweredWhenTheWaitAtTheEndOfInputRunsOut) {
  // Thirty calls piped in with the input closed, a third of them slower
  // than the wait: each is answered, the slow ones with the server's end.
  const auto started = std::chrono::steady_clock::now();
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const bool slow = i % 3 == 0;
    input += call(i, slow ? "sleep" : "hello");
    expected.push_back(slow ? endingReply(i, "sleep") : textReply(i, "hi"));
  }
  input += ping(30);
  expected.push_back(R"({"id":30,"jsonrpc":"2.0","result":{}})"
                     "\n");
  std::sort(expected.begin(), expected.end());
  const Finished f = runServer({{"--end-wait=1"}, input});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  EXPECT_EQ(sortedLines(f), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The exit status of server once it ends, if it ends within limit; killed
// otherwise.
std::optional<int> endsWithin(meshtest::Server& server, std::chrono::seconds limit) {
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, server.pid(), 0));
  pollfd ready{exited, POLLIN, 0};
  const bool ended = exited >= 0 && ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) == 1;
  if (exited >= 0) ::close(exited);
  if (!ended) {
    server.kill();
    server.wait();
    return std::nullopt;
  }
  return server.wait();
}

TEST(ProcessTest, AHostThatDoesNotReadCannotHoldTheServerOffItsEnd) {
  // Calls whose replies fill the output pipe many times over, and pings that
  // the read loop answers itself, so that it too waits for room; the host
  // never reads. Either the input ends (closed by the host) or a signal
  // comes; the server ends within its wait at the end of input and a grace.
  std::string input;
  for (int i = 0; i < 100; ++i) input += call(i, "bulky") + ping(1000 + i);
  struct Case {
    std::string name;
    bool signal;
    int status;
  };
  for (const Case& c : {Case{"the input closed", false, 0}, Case{"on SIGTERM", true, 128 + 15}}) {
    meshtest::Server server({STDIO_TEST_SERVER, "--end-wait=2"});
    ASSERT_TRUE(server.send(input)) << c.name;  // within the input pipe's room
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.signal) {
      ::kill(server.pid(), SIGTERM);
    } else {
      server.closeInput();
    }
    EXPECT_EQ(endsWithin(server, std::chrono::seconds(2 + 2 + 6)), c.status) << c.name;
  }
}

TEST(ProcessTest, RepliesTheHostDoesNotReadHoldTheServerUnderItsMemoryBudget) {
  // 1,100 calls of 730 KB answers, and a host that stops reading for a while
  // (an earlier server held every reply: 1.7 GiB). The address space is
  // limited, so that a regression fails here rather than the machine.
  constexpr int calls = 1100;
  constexpr std::size_t answer = 730'000;
  std::vector<std::string> argv;
  if (meshtest::memoryIsMeasured) argv = {"prlimit", "--as=" + std::to_string(4L << 30), "--"};
  argv.push_back(STDIO_TEST_SERVER);
  meshtest::Server server(argv);
  std::string input;
  for (int i = 0; i < calls; ++i) {
    input += meshtest::toolCall(i, "sized", nlohmann::json{{"bytes", answer}}) + "\n";
  }
  // The input stays open: the end of input would bound the reading of the
  // replies by the wait that follows it, which a slow (sanitized) run could
  // outlast.
  meshtest::BackgroundSend feed(server, input);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Every call is answered once the host reads.
  const std::string tail = std::string(answer, 's') + R"(\"","type":"text"}]}})";
  std::set<long> answered;
  for (int i = 0; i < calls; ++i) {
    const std::string line = server.readLine();
    EXPECT_TRUE(line.ends_with(tail)) << line.substr(0, 200);
    answered.insert(std::stol(line.substr(std::string_view(R"({"id":)").size())));
  }
  EXPECT_EQ(answered.size(), std::size_t{calls});
  const long peak = server.peakResidentKiB();
  std::printf("1,100 unread replies of 730 KB: peak %ld KiB\n", peak);
  if (meshtest::memoryIsMeasured) {
    EXPECT_LT(peak, 256L << 10) << "KiB";
  }
  feed.finish();
  EXPECT_EQ(server.wait(), 0);
}

// The number of threads of the process pid.
long threadsOf(pid_t pid) { return meshtest::statusNumber(pid, "Threads"); }

TEST(ProcessTest, AHostThatStopsReadingHoldsTheServerAtItsTaskLimit) {
  // The threads of a server that runs no task: the read loop and any of a
  // sanitizer's runtime; counted once it has answered, since a slow start
  // would count too few.
  meshtest::Server idle({STDIO_TEST_SERVER});
  idle.sendLine(meshtest::ping(1));
  EXPECT_EQ(idle.readLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long fixed = threadsOf(idle.pid());
  EXPECT_EQ(idle.wait(), 0);

  constexpr int calls = 300;  // each answers 16 KiB, many pipes' worth in all
  std::string input;
  for (int i = 0; i < calls; ++i) input += call(i, "bulky");
  long most = 0;
  ServerRun run{{"--task-limit=4"}, input};
  run.beforeReading = [&](pid_t pid) {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      most = std::max(most, threadsOf(pid));
    }
  };
  const Finished f = runServer(run);
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  EXPECT_GE(fixed, 1);
  // At most the limit's tasks, and besides them the thread that holds the
  // reading, one that stands ready to take it up, and the one that waits for
  // the ending signals from the first task on.
  EXPECT_LE(most, fixed + 4 + 2 + 1);
  EXPECT_GE(most, 4);
  std::vector<std::string> expected;
  expected.reserve(calls);
  for (int i = 0; i < calls; ++i) expected.push_back(textReply(i, std::string(16384, 'b')));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedLines(f), expected);
}

// How often the threads of pid have gone to sleep, all told.
long sleepsOf(pid_t pid) {
  long sleeps = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    sleeps += meshtest::statusNumber(std::stoi(task.path().filename()), "voluntary_ctxt_switches");
  }
  return sleeps;
}

TEST(ProcessTest, AServerThatHasAnsweredItsCallsGoesQuiet) {
  // A call read by the thread that runs it releases the reading meanwhile
  // and takes it back as it answers; nothing may go on waking the server
  // afterwards (an earlier design watched such calls on a 10 ms tick). The
  // first call of a session is handed to another thread instead, so a server
  // that answered only that one counts the sleeps of its idle threads and of
  // a sanitizer's.
  meshtest::Server once({STDIO_TEST_SERVER});
  meshtest::Server twice({STDIO_TEST_SERVER});
  const meshtest::ToolResult hi(R"("hi")", false);
  EXPECT_EQ(once.call("hello", 1), hi);
  for (long id : {1, 2}) EXPECT_EQ(twice.call("hello", id), hi);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long onceBefore = sleepsOf(once.pid());
  const long twiceBefore = sleepsOf(twice.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long onceSleeps = sleepsOf(once.pid()) - onceBefore;
  const long twiceSleeps = sleepsOf(twice.pid()) - twiceBefore;
  // A tick of 10 ms would wake it 100 times in that second; a loaded machine
  // adds a few sleeps to either server.
  EXPECT_LE(twiceSleeps, onceSleeps + 20)
      << "something wakes the server that has run a call on its reading thread";
  EXPECT_EQ(once.wait(), 0);
  EXPECT_EQ(twice.wait(), 0);
}

// Why this machine cannot make a private process table, or nothing.
std::string noPidNamespace() {
  if (meshtest::canRun({"unshare", "--pid", "--fork", "--mount-proc", "true"})) return "";
  return "this machine cannot make a private process table (needs root and unshare)";
}

// The first process of a private process table: starts the server, waits for
// it to end, and then names every process of the table that still runs, once
// a killed one has had a moment to die. (A command run in the background
// reads the null device unless its input is given from another descriptor.)
constexpr const char* privateTable = R"(
exec 3<&0
"$@" 0<&3 3<&- &
exec 3<&-
wait $! 2>/dev/null
echo "server-exit $?" >&2
for try in 1 2 3 4 5 6 7 8 9 10; do
  left=
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = 1 ] && continue
    { read -r stat < "$p/stat"; } 2>/dev/null || continue
    case ${stat##*') '} in Z*) ;; *) left="$left$stat " ;; esac
  done
  [ -z "$left" ] && exit 0
  sleep 0.1
done
echo "left running: $left" >&2
)";

TEST(ProcessTest, CommandsStillRunningAreKilledWhenTheServerEnds) {
  MESHTEST_REQUIRE_WORLD(noPidNamespace());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string exit;
    bool signal;
  };
  const std::vector<Case> cases{
      {"on SIGTERM",
       {},
       R"({"id":1,"method":"tools/call","params":{"name":"stubborn","arguments":{"terminate":true}}})"
       "\n",
       "server-exit 143",
       true},
      {"at the end of its wait", {"--end-wait=1"}, call(1, "stubborn"), "server-exit 0", false},
  };
  for (const Case& c : cases) {
    ServerRun run{c.args, c.input};
    run.wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", privateTable, "sh"};
    const Finished f = runServer(run);
    // On a signal the call never answers, unless its command was killed
    // before the server's last moment; at the end of the wait, the server
    // answers for it.
    const std::string answered = c.signal ? "" : endingReply(1, "stubborn");
    EXPECT_TRUE(f.out == answered || f.out == textReply(1, "ended")) << c.name << ": " << f.out;
    EXPECT_EQ(f.err, "stubborn command started\n" + c.exit + "\n") << c.name;
  }
}

TEST(ProcessTest, AnEndingSignalEndsTheServerBeforeAndAfterItsFirstCall) {
  // Until its first call the server has one thread and takes the signal by
  // default; from its first call on, a thread of its own waits for it.
  for (const bool called : {false, true}) {
    meshtest::Server server({STDIO_TEST_SERVER});
    ASSERT_TRUE(server.send(ping(1)));
    server.readLine();
    if (called) {
      EXPECT_EQ(server.call("hello", 2), meshtest::ToolResult(R"("hi")", false));
    }
    if (!called) {
      EXPECT_EQ(server.threads(), 1) << "a server that only answered a ping";
    }
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    // Its input stays open until it has ended, so that no end of input can
    // come before the signal is taken.
    EXPECT_EQ(server.readRest(), "");
    EXPECT_EQ(server.wait(), 128 + SIGTERM) << "called: " << called;
  }
}

TEST(ProcessTest, ATooLongLineEndsTheProcessWithStatusOne) {
  const std::string line =
      R"({"id":2,"method":"ping","pad":")" + std::string(1 << 24, 'x') + "\"}\n";
  const Finished f = runServer({{}, ping(1) + line + ping(3)});
  EXPECT_TRUE(exitedWith(f, 1)) << f.status;
  EXPECT_EQ(f.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                   "\n");
  EXPECT_EQ(
      f.err,
      "test-server: an input line is too long: more than 16777215 bytes before its line end\n");
}

TEST(ProcessTest, AnOutputClosedAtStartEndsTheProcessWithStatusOneAndALowerCaseReason) {
  const Finished f = runServer({{}, ping(1), 0, false, {"sh", "-c", "exec \"$0\" \"$@\" >&-"}});
  EXPECT_TRUE(exitedWith(f, 1)) << f.status;
  EXPECT_NE(f.err.find("the tool channel cannot be set up: bad file descriptor\n"),
            std::string::npos)
      << f.err;
}

TEST(ProcessTest, AClosedOutputDoesNotEndTheProcess) {
  std::string input;
  for (int i = 0; i < 20; ++i) input += ping(i) + call(i, "hello");
  const Finished f = runServer({{}, input, 0, true});
  EXPECT_TRUE(exitedWith(f, 0)) << "status " << f.status;
  EXPECT_EQ(f.err, "");
}

TEST(ProcessTest, ATaskThatCannotStartIsAnsweredWithAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting another user's threads needs root";
  const std::string event = R"({"id":2,"method":"mesh/event","params":{"envelope":{"key":"a"}}})";
  const Finished f = runServer({{"--no-threads"}, call(1, "hello") + event + "\n" + ping(3)});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status << f.err;
  const std::string why = "no thread can be started: resource temporarily unavailable";
  EXPECT_EQ(f.out, R"({"error":{"code":-32603,"message":"tools/call cannot be served now: )" + why +
                       R"("},"id":1,"jsonrpc":"2.0"})"
                       "\n"
                       R"({"error":{"code":-32603,"message":"mesh/event cannot be served now: )" +
                       why +
                       R"("},"id":2,"jsonrpc":"2.0"})"
                       "\n"
                       R"({"id":3,"jsonrpc":"2.0","result":{}})"
                       "\n");
}

}  // namespace
