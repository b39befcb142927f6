// A tool server for the process tests, built like the deliverables' entry
// points. With --no-threads it runs as nobody with no room for another
// thread, so that every task fails to start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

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

Answer sleepLong(const json&) {
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return {"slept", {}};
}

bool leaveNoRoomForThreads() {
  const rlimit none{0, 0};
  return setgid(65534) == 0 && setuid(65534) == 0 && setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--no-threads") == 0 && !leaveNoRoomForThreads()) {
    std::perror("test-server: cannot limit threads");
    return 2;
  }
  const std::vector<stdio::Tool> tools{
      {"hello", "answers hi", std::nullopt,
       [](const json&) {
         return Answer{"hi", {}};
       }},
      {"print", "prints to standard output", std::nullopt, print},
      {"stdin", "reads standard input", std::nullopt, readInput},
      {"sleep", "sleeps 30 s", std::nullopt, sleepLong},
  };
  if (const stdio::Error err = stdio::Serve("", tools)) {
    std::fprintf(stderr, "test-server: %s\n", err.message().c_str());
    stdio::ExitNow(1);
  }
  stdio::ExitNow(0);
}
