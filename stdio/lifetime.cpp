// What serving means for the whole process: signals, the standard streams,
// and its end.
#include "stdio/lifetime.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "stdio/channel.h"
#include "stdio/sys/files.h"
#include "stdio/sys/process_groups.h"
#include "stdio/toolserver.h"

namespace stdio {
namespace {

void doNothing(int) {}

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void* awaitEndingSignal(void*) {
  const sigset_t ending = endingSignals();
  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  sys::KillRunningGroups();
  // Ends the process by the signal itself, as if it had never been taken.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // not reached
}

}  // namespace

void killCommandsOnEndingSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t ending = endingSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, awaitEndingSignal, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

void survivePipeSignals() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction quiet {};
  quiet.sa_handler = doNothing;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);
}

Error guardStandardStreams(int& in, int& out) {
  std::fflush(stdout);
  std::cout.flush();
  const int channelIn = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int channelOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (channelIn < 0 || channelOut < 0) {
    Error err = Error::New("the tool channel cannot be set up: " + sys::SystemError(errno));
    if (channelIn >= 0) close(channelIn);
    if (channelOut >= 0) close(channelOut);
    return err;
  }
  if (dup2(2, 1) < 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    close(null);
  }
  in = channelIn;
  out = channelOut;
  return Error();
}

void ServeAndExit(std::string_view name, const std::vector<Tool>& tools) {
  const Error err = Serve(name, tools);
  if (!err) ExitNow(0);
  // One write, so that the line reaches the log whole.
  const std::string line = err.message() + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ExitNow(1);
}

void ExitNow(int status) {
  sys::KillRunningGroups();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A task may be writing a reply: let it finish the line, unless the host
  // has stopped reading and the write cannot end.
  if (const std::shared_ptr<channel> c = currentChannel()) {
    (void)c->mu.try_lock_for(std::chrono::seconds(1));
  }
  std::_Exit(status);
}

}  // namespace stdio
