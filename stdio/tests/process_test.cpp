// What concerns the whole process: the standard streams while serving, the
// end of the process, signals and thread limits. Each test runs the test
// server as a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Finished {
  int status = -1;  // as waitpid gives it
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

// Runs the test server and collects both its outputs until it ends (killed
// after 60 s).
Finished runServer(ServerRun run) {
  std::vector<std::string>& args = run.args;
  const std::string& input = run.input;
  const bool closedOutput = run.closedOutput;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  args.insert(args.begin(), STDIO_TEST_SERVER);
  args.insert(args.begin(), run.wrapper.begin(), run.wrapper.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A server that stops reading must not end this process.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (closedOutput) close(out[0]);
  if (rc != 0) {
    ADD_FAILURE() << "the test server cannot be started: " << std::strerror(rc);
    return {};
  }
  std::atomic<bool> written{false};
  std::thread feed([&] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    written = true;
  });
  if (run.beforeReading) run.beforeReading(pid);
  bool inputOpen = true;
  Finished f;
  std::vector<pollfd> open{{err[0], POLLIN, 0}};
  if (!closedOutput) open.push_back({out[0], POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    if (inputOpen && written &&
        static_cast<std::size_t>(std::count(f.out.begin(), f.out.end(), '\n')) >=
            run.repliesBeforeEnd) {
      close(in[1]);
      inputOpen = false;
    }
    if (poll(open.data(), open.size(), 100) <= 0) continue;
    for (auto p = open.begin(); p != open.end();) {
      char buf[65536];
      const ssize_t n = p->revents != 0 ? read(p->fd, buf, sizeof buf) : -1;
      if (n > 0) (p->fd == err[0] ? f.err : f.out).append(buf, static_cast<std::size_t>(n));
      if (n == 0) {
        close(p->fd);
        p = open.erase(p);
      } else {
        ++p;
      }
    }
  }
  if (!open.empty()) {
    ADD_FAILURE() << "the test server did not end within 60 s";
    kill(pid, SIGKILL);
    for (const pollfd& p : open) close(p.fd);
  }
  feed.join();
  if (inputOpen) close(in[1]);
  waitpid(pid, &f.status, 0);
  return f;
}

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + "\"}}\n";
}

std::string ping(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}

std::string textReply(int id, const std::string& text) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"\")" +
         text + R"(\"","type":"text"}]}})" + "\n";
}

bool exitedWith(const Finished& f, int code) {
  return WIFEXITED(f.status) && WEXITSTATUS(f.status) == code;
}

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

TEST(ProcessTest, TheWaitAtTheEndOfInputIsBounded) {
  const auto started = std::chrono::steady_clock::now();
  const Finished f = runServer({{"--end-wait=1"}, call(1, "sleep") + ping(2)});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  EXPECT_EQ(f.out, R"({"id":2,"jsonrpc":"2.0","result":{}})"
                   "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The number of threads of the process pid.
long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

TEST(ProcessTest, AHostThatStopsReadingHoldsTheServerAtItsTaskLimit) {
  // The threads of a server that runs no task: the read loop, the one that
  // takes the ending signals, and any of a sanitizer's runtime.
  long fixed = 0;
  ServerRun idle{{}, ping(1), 1};
  idle.beforeReading = [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fixed = threadsOf(pid);
  };
  EXPECT_TRUE(exitedWith(runServer(idle), 0));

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
  EXPECT_GE(fixed, 2);
  // At most the limit's tasks, and besides them the thread that holds the
  // reading and one that stands ready to take it up.
  EXPECT_LE(most, fixed + 4 + 2);
  EXPECT_GE(most, 4);
  std::vector<std::string> expected;
  for (int i = 0; i < calls; ++i) expected.push_back(textReply(i, std::string(16384, 'b')));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedLines(f), expected);
}

// Whether this machine lets the test make a private process table; under CI
// it must.
#define REQUIRE_PID_NAMESPACE()                                                                  \
  if (system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {                   \
    if (std::getenv("CI")) FAIL() << "CI cannot make a private process table";                   \
    GTEST_SKIP() << "this machine cannot make a private process table (needs root and unshare)"; \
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
  REQUIRE_PID_NAMESPACE();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string exit;
  };
  const std::vector<Case> cases{
      {"on SIGTERM",
       {},
       R"({"id":1,"method":"tools/call","params":{"name":"stubborn","arguments":{"terminate":true}}})"
       "\n",
       "server-exit 143"},
      {"at the end of its wait", {"--end-wait=1"}, call(1, "stubborn"), "server-exit 0"},
  };
  for (const Case& c : cases) {
    ServerRun run{c.args, c.input};
    run.wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", privateTable, "sh"};
    const Finished f = runServer(run);
    EXPECT_EQ(f.out, "") << c.name;
    EXPECT_EQ(f.err, "stubborn command started\n" + c.exit + "\n") << c.name;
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
