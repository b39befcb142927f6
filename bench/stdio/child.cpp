/*
 * Runs a server as a child process on two pipes and exchanges lines with it. The constructor
 * spawns it, Write sends requests, and ReadLine and SkipLines consume replies from one buffer that
 * Fill tops up. Memory and thread figures come from /proc and must be read before CloseAndWait
 * reaps the child, which is also when the CPU time becomes known.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace bench {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw ServerFailure(what + ": " + std::strerror(errno));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps our pipe ends out of the child. If it inherited the write end of its own
  // input, closing in_ would never give it end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  // The benchmark ignores SIGPIPE; the server must meet the signal as a host
  // would start it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int spawned = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here too: while we held out[1], read would not report the end
  // of output after the child exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    // posix_spawnp returns its error code, and Fail takes the reason from errno.
    errno = spawned;
    Fail("cannot start " + argv[0]);
  }
  buffer_.reserve(1 << 16);
}

Child::~Child() {
  Kill();
  CloseAndWait();
  if (out_ >= 0) close(out_);
}

bool Child::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(in_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::Fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  pollfd ready{out_, POLLIN, 0};
  // The limit applies to each wait for data, not to a whole line, so a line arriving in pieces may
  // take longer.
  int polled = poll(&ready, 1, static_cast<int>(patience.count() * 1000));
  if (polled == 0) throw ServerFailure("no reply within 60 s");
  if (polled < 0) Fail("poll");
  char chunk[1 << 16];
  ssize_t n = read(out_, chunk, sizeof chunk);
  if (n < 0) Fail("read");
  if (n == 0) throw ServerFailure("the server closed its output");
  buffer_.append(chunk, static_cast<std::size_t>(n));
}

std::string Child::ReadLine() {
  std::size_t scanned = start_;
  for (;;) {
    std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(start_, lf - start_);
      start_ = lf + 1;
      return line;
    }
    // Fill first erases the start_ consumed bytes. With 100 bytes buffered and start_ at 60, the
    // search resumes at 40, the first new byte.
    scanned = buffer_.size() - start_;
    Fill();
  }
}

void Child::SkipLines(std::size_t count) {
  while (count > 0) {
    auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    auto lf = std::find(begin, buffer_.end(), '\n');
    if (lf == buffer_.end()) {
      // Only part of a line is left: it is dropped, and count stays until its LF arrives.
      start_ = buffer_.size();
      Fill();
      continue;
    }
    start_ = static_cast<std::size_t>(lf - buffer_.begin()) + 1;
    --count;
  }
}

// May be called again: in_ and pid_ are reset to -1, so a repeat does nothing and returns 0.
int Child::CloseAndWait() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  int status = 0;
  if (pid_ > 0) {
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
    };
    cpuMs_ = ms(usage.ru_utime) + ms(usage.ru_stime);
    pid_ = -1;
  }
  return status;
}

void Child::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

// Returns -1 when the file or key is absent, as after reaping. stol skips the blanks after the
// colon and stops before a unit such as kB.
long Child::StatusValue(std::string_view key) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

long Child::PeakKiB() const { return StatusValue("VmHWM"); }
long Child::ResidentKiB() const { return StatusValue("VmRSS"); }
long Child::Threads() const { return StatusValue("Threads"); }

}  // namespace bench
