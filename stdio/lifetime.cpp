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
#include <cstring>
#include <system_error>
#include <thread>

#include "stdio/channel.h"
#include "stdio/sys/files.h"
#include "stdio/sys/process_groups.h"
#include "stdio/toolserver.h"

namespace stdio {
namespace {

void doNothing(int) {}

// Whether signal has the default disposition: one that someone else chose
// (an ignored SIGINT in a background job, say) is left alone.
bool byDefault(int signal) {
  struct sigaction now {};
  if (sigaction(signal, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

// Ends the process by signal itself, as if it had never been taken: its
// default action, on this thread, where it is unblocked.
[[noreturn]] void endBySignal(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  raise(signal);
  // Not reached: the default action of both signals ends the process. The
  // status is the one a shell gives a process ended by signal.
  std::_Exit(128 + signal);
}

// The thread that takes the ending signals: it waits for the first, kills the
// commands still running, and ends the process.
[[noreturn]] void awaitEndingSignal(sigset_t ending) {
  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  sys::KillRunningGroups();
  endBySignal(signal);
}

}  // namespace

void killCommandsOnEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (byDefault(signal)) sigaddset(&ending, signal);
  }
  if (sigisemptyset(&ending)) return;
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &ending, &before) != 0) return;
  try {
    std::thread(awaitEndingSignal, ending).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

void SurvivePipeSignals() {
  if (!byDefault(SIGPIPE)) return;
  struct sigaction quiet {};
  quiet.sa_handler = doNothing;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);
}

Error guardStandardStreams(int& in, int& out) {
  // C++'s standard streams write through C's (they are synchronised with
  // them unless a program says otherwise), so this flushes them too.
  std::fflush(stdout);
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
  std::fflush(nullptr);
  // A task may be writing a reply: let it finish the line, unless the host
  // has stopped reading and the write cannot end.
  if (const std::shared_ptr<channel> c = currentChannel()) {
    (void)c->mu.try_lock_for(std::chrono::seconds(1));
  }
  std::_Exit(status);
}

}  // namespace stdio
