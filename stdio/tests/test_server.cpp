// A tool server for the process tests, built like the deliverables' entry
// points. Options: --no-threads runs it as nobody with no room for another
// thread, so that every task fails to start; --task-limit=N and --end-wait=S
// set the session's bound on running tasks and its wait at the end of input.
// Run as "test-server --stubborn" it is instead a command that ignores every
// signal it can and never ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "stdio/session.h"
#include "stdio/sys/command.h"
#include "stdio/toolserver.h"

extern char** environ;

namespace {

using stdio::Answer;
using json = nlohmann::json;

// Prints to standard output, and has a child print there too.
Answer print(const json&) {
  std::printf("stray from the tool\n");
  std::fflush(stdout);
  char echo[] = "echo";
  char text[] = "stray from a child";
  char* argv[] = {echo, text, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "echo", nullptr, nullptr, argv, environ) != 0) {
    return {nullptr, stdio::Error::New("echo cannot be started")};
  }
  int status;
  waitpid(pid, &status, 0);
  return {"printed", {}};
}

// Reads what standard input holds now.
Answer readInput(const json&) {
  char buf[256];
  const ssize_t n = read(0, buf, sizeof buf);
  if (n < 0) return {nullptr, stdio::Error::New(std::strerror(errno))};
  return {std::string(buf, static_cast<std::size_t>(n)), {}};
}

Answer sleepFor(std::chrono::seconds d, const char* answer) {
  std::this_thread::sleep_for(d);
  return {answer, {}};
}

// Runs this program as a stubborn command with the library's runner and
// waits for it; its error output goes on to this process's. With the argument
// "terminate" it sends SIGTERM to its own process once the command is ready.
Answer stubborn(const json& arguments) {
  const bool terminate = arguments.value("terminate", false);
  const auto passOn = [terminate](std::string_view piece) {
    [[maybe_unused]] const ssize_t written = write(2, piece.data(), piece.size());
    if (terminate && piece.find("started") != std::string_view::npos) kill(getpid(), SIGTERM);
    return true;
  };
  const stdio::sys::Ended ended =
      stdio::sys::Run({"/proc/self/exe",
                       {"--stubborn"},
                       std::nullopt,
                       stdio::sys::Clock::now() + std::chrono::hours(1)},
                      passOn, passOn);
  if (ended.outcome == stdio::sys::Ended::Outcome::NotStarted) {
    return {nullptr, stdio::Error::New(ended.why)};
  }
  return {"ended", {}};
}

// Ignores every signal it can, says so on standard error, and waits for
// ever.
[[noreturn]] void beStubborn() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_IGN);
  std::fprintf(stderr, "stubborn command started\n");
  std::fflush(stderr);
  for (;;) pause();
}

bool leaveNoRoomForThreads() {
  const rlimit none{0, 0};
  return setgid(65534) == 0 && setuid(65534) == 0 && setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  stdio::serveSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stubborn") beStubborn();
    if (arg == "--no-threads" && !leaveNoRoomForThreads()) {
      std::perror("test-server: cannot limit threads");
      return 2;
    }
    if (arg.starts_with("--task-limit=")) settings.taskLimit = std::stoul(argv[i] + 13);
    if (arg.starts_with("--end-wait="))
      settings.endWait = std::chrono::seconds(std::stol(argv[i] + 11));
  }
  const std::vector<stdio::Tool> tools{
      {"hello", "answers hi", std::nullopt,
       [](const json&) {
         return Answer{"hi", {}};
       }},
      {"bulky", "answers 16 KiB", std::nullopt,
       [](const json&) {
         return Answer{std::string(16384, 'b'), {}};
       }},
      {"sized", "answers the number of bytes its argument \"bytes\" asks for", std::nullopt,
       [](const json& arguments) {
         return Answer{std::string(arguments.value("bytes", std::size_t{0}), 's'), {}};
       }},
      {"print", "prints to standard output", std::nullopt, print},
      {"stdin", "reads standard input", std::nullopt, readInput},
      {"nap", "sleeps 1 s", std::nullopt,
       [](const json&) { return sleepFor(std::chrono::seconds(1), "rested"); }},
      {"sleep", "sleeps 30 s", std::nullopt,
       [](const json&) { return sleepFor(std::chrono::seconds(30), "slept"); }},
      {"stubborn", "runs a command that ignores every signal", std::nullopt, stubborn},
  };
  if (const stdio::Error err = stdio::serveOn("", tools, 0, 1, settings)) {
    std::fprintf(stderr, "test-server: %s\n", err.message().c_str());
    stdio::ExitNow(1);
  }
  stdio::ExitNow(0);
}
