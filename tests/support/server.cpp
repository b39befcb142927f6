/*
 * Starts a program on two pipes and runs the exchange with it: send writes to its input, while
 * fill moves its output in chunks into replies_, which serves readLine, skipLines and readRest.
 * Closing the input tells the program to end, and wait or the destructor then collects it; status_
 * records that wait has done so. BackgroundSend moves the writing to a second thread, which may
 * also close the input, and run combines these steps into one call.
 */
#include "support/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "support/files.h"
#include "support/process.h"

namespace meshtest {
namespace {

using Clock = std::chrono::steady_clock;

// A program that is gone must fail the test, not end this process by SIGPIPE
// at the next write. A handler that does nothing, unlike an ignored signal,
// is not passed on to the programs this process starts. A process that
// already ignores the signal (a benchmark) keeps doing so.
void surviveWritesToClosedPipes() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction nothing {};
    nothing.sa_handler = [](int) {};
    ::sigemptyset(&nothing.sa_mask);
    nothing.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &nothing, nullptr);
  });
}

void closeOnce(std::atomic<int>& fd) {
  // exchange hands the descriptor to one caller alone: a second close, perhaps from
  // BackgroundSend's thread, gets -1 and cannot close a number since reused.
  if (const int open = fd.exchange(-1); open >= 0) ::close(open);
}

}  // namespace

Server::Server(const std::vector<std::string>& argv, ServerOptions options) {
  surviveWritesToClosedPipes();
  int in[2];
  int out[2];
  // Close-on-exec keeps our ends out of the programs started here; a child holding a copy of the
  // input's writing end would keep that input from ever ending.
  if (::pipe2(in, O_CLOEXEC) != 0) fail("no pipe for the program's input");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    fail("no pipe for the program's output");
  }
  ChildSetup setup{.env = std::move(options.env), .envOnly = options.envOnly};
  if (options.inputFile.empty()) {
    setup.input = in[0];
  } else {
    setup.inputFile = options.inputFile;
  }
  setup.output = out[1];
  try {
    if (options.keepErrors) {
      errorsDir_.emplace();
      setup.errorsFile = *errorsDir_ / "stderr";
    }
    pid_ = startProcess(argv, setup);
  } catch (const std::exception& e) {
    // The destructor does not run for a constructor that throws, so all four ends are closed here.
    for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw ServerFailure(e.what());
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

Server::~Server() {
  // Both ends close before the wait, so a program blocked on reading meets the end of its input
  // and one blocked on writing is not held by a full pipe.
  closeInput();
  closeOutput();
  if (status_) return;
  // A pidfd wakes the wait the moment the program exits, which matters to a
  // benchmark that times a whole start and end. (Without one, on a kernel
  // older than 5.3, the program is killed at once.)
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  pollfd ready{exited, POLLIN, 0};
  if (exited < 0 || ::poll(&ready, 1, 5000) != 1) ::kill(pid_, SIGKILL);
  if (exited >= 0) ::close(exited);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Server::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part: of 100000 bytes, a write of 65536 leaves 34464 for the next
    // round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Server::fill(Clock::time_point deadline) {
  // poll ignores a negative descriptor and would sleep until the deadline, so a closed output
  // counts as ended.
  if (output_ < 0) return false;
  for (;;) {
    // Rounded up, 0.4 ms left waits 1 ms instead of timing out early; past the deadline the wait
    // is 0, which still picks up output already there.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) fail("no reply line from the program in time");
    if (polled < 0) fail(std::string("poll: ") + std::strerror(errno));
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("reading the program's output: ") + std::strerror(errno));
    if (n == 0) return false;
    replies_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    return true;
  }
}

std::string Server::readLine(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (std::optional<std::string> line = replies_.take()) return *line;
    if (!fill(deadline)) fail("the program closed its output");
  }
}

void Server::skipLines(std::size_t count) {
  // One deadline covers all count lines together, not each of them.
  const auto deadline = Clock::now() + patience;
  while (count > 0) {
    if (replies_.drop()) {
      --count;
    } else if (!fill(deadline)) {
      fail("the program closed its output");
    }
  }
}

std::string Server::readRest(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (fill(deadline)) {
  }
  return replies_.takeAll();
}

ToolResult Server::call(std::string_view tool, long id, const nlohmann::json& arguments) {
  sendLine(toolCall(id, tool, arguments));
  return toolResult(readLine());
}

void Server::closeInput() { closeOnce(input_); }

void Server::closeOutput() { closeOnce(output_); }

int Server::wait() {
  closeInput();
  if (!status_) {
    int waitStatus = 0;
    // wait4 also fills usage_, which cpuTime reads; until then that is zero. The status is kept,
    // so a later call does not wait for a pid already reaped.
    while (::wait4(pid_, &waitStatus, 0, &usage_) < 0 && errno == EINTR) {
    }
    status_ = exitStatus(waitStatus);
  }
  return *status_;
}

void Server::kill() {
  if (!status_) ::kill(pid_, SIGKILL);
}

std::string Server::errors() const {
  return errorsDir_ ? readFile(*errorsDir_ / "stderr") : std::string();
}

std::chrono::microseconds Server::cpuTime() const {
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage_.ru_utime) + micros(usage_.ru_stime);
}

long Server::peakResidentKiB() const { return statusNumber(pid_, "VmHWM"); }
long Server::residentKiB() const { return statusNumber(pid_, "VmRSS"); }
long Server::threads() const { return statusNumber(pid_, "Threads"); }

void Server::fail(const std::string& what) const {
  std::string message = what;
  if (const std::string said = errors(); !said.empty()) {
    message += "; its standard error:\n" + said;
  }
  throw ServerFailure(message);
}

// The number of exceptions in flight is taken at construction, so the destructor kills the server
// only for one thrown since. writer_ is declared last, so its thread starts once server_ and text_
// are set.
BackgroundSend::BackgroundSend(Server& server, std::string text, bool closeAfter)
    : server_(server),
      text_(std::move(text)),
      exceptions_(std::uncaught_exceptions()),
      writer_([this, closeAfter] {
        server_.send(text_);
        if (closeAfter) server_.closeInput();
      }) {}

BackgroundSend::~BackgroundSend() {
  if (std::uncaught_exceptions() > exceptions_) server_.kill();
  finish();
}

void BackgroundSend::finish() {
  if (writer_.joinable()) writer_.join();
}

Ran run(const std::vector<std::string>& argv, std::string input, ServerOptions options) {
  std::optional<Server> program;
  try {
    program.emplace(argv, std::move(options));
  } catch (const ServerFailure& failure) {
    return {127, "", failure.what()};
  }
  Ran ran;
  {
    // The inner scope joins the writer before wait. Input goes out while readRest drains the
    // output, and if readRest throws, feed's destructor kills the program before joining.
    const BackgroundSend feed(*program, std::move(input), BackgroundSend::thenClose);
    ran.out = program->readRest();
  }
  ran.status = program->wait();
  ran.err = program->errors();
  return ran;
}

}  // namespace meshtest
