// A program driven on pipes as a host drives a tool server: requests written
// to its standard input, reply lines read from its standard output with a
// patience, its standard error kept in a file, its exit status and the
// figures of its process. The tests and the benchmarks share it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/line_buffer.h"
#include "support/requests.h"
#include "support/temp_dir.h"

namespace meshtest {

// A program that closed its output or gave no reply line in time. It fails
// the test that meets it; a benchmark reports it and goes on.
struct ServerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  // "NAME=value" entries put over this process's environment, or the whole
  // environment when envOnly is set.
  std::vector<std::string> env = {};
  bool envOnly = false;
  // When set, standard input reads this file instead of a pipe.
  std::string inputFile = {};
  // Standard error goes to a file that errors() reads; when false it is this
  // process's own (a benchmark, which should not pay for a file per start).
  bool keepErrors = true;
};

class Server {
 public:
  static constexpr std::chrono::milliseconds patience{60000};

  // Starts argv[0] (looked up on PATH unless it holds a "/") on fresh pipes,
  // with default signal dispositions whatever this process ignores. Throws
  // ServerFailure when it cannot be started.
  explicit Server(const std::vector<std::string>& argv, ServerOptions options = {});
  // A program not waited for is given a few seconds to end after its input
  // closes, and is then killed; it is always reaped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of bytes to the program's input; false once the program has
  // closed it. It may run on a thread of its own while another reads.
  bool send(std::string_view bytes);
  bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }

  // The next reply line without its LF. Throws ServerFailure, with what the
  // program wrote on its standard error, when the output ends or nothing
  // comes within the patience: a fault shows as a failure, not a hung test.
  std::string readLine(std::chrono::milliseconds wait = patience);
  // Takes count reply lines without keeping them.
  void skipLines(std::size_t count);
  // Everything the program writes from here to the end of its output.
  std::string readRest(std::chrono::milliseconds wait = patience);

  // Sends a "tools/call" of tool and takes its reply as a tool result.
  ToolResult call(std::string_view tool, long id = 1, const nlohmann::json& arguments = nullptr);

  void closeInput();
  // Closes the reading end of the program's output, as a host that is gone.
  void closeOutput();

  // Closes the input and waits for the program to end; its exit status as a
  // shell gives it (the code, or 128 and the signal).
  int wait();
  // Ends the program at once (SIGKILL); wait or the destructor reaps it.
  void kill();

  // What the program wrote on its standard error so far.
  std::string errors() const;
  // The CPU time (user and system) the program used over its life, once it
  // has been waited for.
  std::chrono::microseconds cpuTime() const;
  // Figures of the running program: peak and current resident memory, and
  // its threads; -1 when they cannot be read.
  long peakResidentKiB() const;
  long residentKiB() const;
  long threads() const;

 private:
  // Reads more output; false at its end. Throws when nothing comes by the
  // deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void fail(const std::string& what) const;

  std::optional<TempDir> errorsDir_;
  pid_t pid_ = -1;
  // Our ends of the program's standard input and output. The input may be
  // written and closed by a BackgroundSend's thread.
  std::atomic<int> input_{-1};
  std::atomic<int> output_{-1};
  LineBuffer replies_;
  std::optional<int> status_;
  rusage usage_{};
};

// Writes text to a server from a thread of its own while the caller reads the
// replies, so that neither side's pipe can stall the other. When it goes
// while an exception is in flight, the server is killed first, so that the
// writer cannot stay blocked on a program nobody reads any more.
class BackgroundSend {
 public:
  // With thenClose, the program's input is closed once the text is written.
  static constexpr bool thenClose = true;
  BackgroundSend(Server& server, std::string text, bool closeAfter = false);
  ~BackgroundSend();
  BackgroundSend(const BackgroundSend&) = delete;
  BackgroundSend& operator=(const BackgroundSend&) = delete;

  // Waits until all of the text is written (and the input closed when asked)
  // or the program closed its input.
  void finish();

 private:
  Server& server_;
  std::string text_;
  int exceptions_;
  std::thread writer_;
};

// What a program that ran to its end left.
struct Ran {
  int status = -1;  // as Server::wait gives it
  std::string out;
  std::string err;
};

// Runs a program with input on its standard input (written from a thread of
// its own, then closed) to the end of its output and its exit; status 127,
// with the cause as err, when it cannot be started.
Ran run(const std::vector<std::string>& argv, std::string input = {}, ServerOptions options = {});

}  // namespace meshtest
