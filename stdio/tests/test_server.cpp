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
#include "stdio/sys/process_groups.h"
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

// Starts this program as a stubborn command in a process group of its own,
// entered in the register as a command runner does, and waits for it. With
// the argument "terminate" it sends SIGTERM to its own process once the
// command is ready.
Answer stubborn(const json& arguments) {
  stdio::sys::GroupEntry entry;
  if (!entry.Open()) return {nullptr, stdio::Error::New("the server is ending")};
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return {nullptr, stdio::Error::New(std::strerror(errno))};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string self = "/proc/self/exe";
  std::string flag = "--stubborn";
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    return {nullptr, stdio::Error::New(std::strerror(rc))};
  }
  entry.Enter(pid);
  char byte;
  const bool isReady = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (isReady && arguments.value("terminate", false)) kill(getpid(), SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  return {"ended", {}};
}

// Ignores every signal it can, says so on standard error and to descriptor 3,
// and waits for ever.
[[noreturn]] void beStubborn() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_IGN);
  std::fprintf(stderr, "stubborn command started\n");
  std::fflush(stderr);
  if (write(3, "r", 1) == 1) close(3);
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
