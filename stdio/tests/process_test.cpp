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
#include <cstring>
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

struct Run {
  std::vector<std::string> args;
  std::string input;
  // The input ends once it is written and this many reply lines came.
  std::size_t repliesBeforeEnd = 0;
  bool closedOutput = false;  // standard output is a pipe nobody reads
};

// Runs the test server and collects both its outputs until it ends (killed
// after 60 s).
Finished runServer(Run run) {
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
  const int rc = posix_spawn(&pid, STDIO_TEST_SERVER, &actions, &attr, argv.data(), environ);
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

TEST(ProcessTest, StrayOutputReachesStandardErrorAndStandardInputIsEmpty) {
  const Finished f = runServer({{}, call(1, "print") + call(2, "stdin") + ping(3), 3});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  std::vector<std::string> lines;
  for (std::size_t start = 0, lf; (lf = f.out.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    lines.push_back(f.out.substr(start, lf - start + 1));
  }
  // Replies may leave in any order; each is one whole line.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{textReply(1, "printed"), textReply(2, ""),
                                    R"({"id":3,"jsonrpc":"2.0","result":{}})"
                                    "\n"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << f.out;
  EXPECT_NE(f.err.find("stray from the tool\n"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("stray from a child\n"), std::string::npos) << f.err;
}

TEST(ProcessTest, TheEndOfInputEndsTheProcessWhileCallsStillRun) {
  const Finished f = runServer({{}, call(1, "sleep") + call(2, "sleep") + ping(3)});
  EXPECT_TRUE(exitedWith(f, 0)) << f.status;
  EXPECT_EQ(f.out, R"({"id":3,"jsonrpc":"2.0","result":{}})"
                   "\n");
  EXPECT_EQ(f.err, "");  // also no sanitizer report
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
  const std::string why = "no thread can be started: Resource temporarily unavailable";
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
