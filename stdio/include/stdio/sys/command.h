// Starting one outside command and draining it to its end: the mechanism that
// both programs share, without their policies. The program is found on PATH
// without a shell and started with posix_spawn, as the leader of a process
// group of its own that is entered in the register of running groups while it
// runs; its standard input is the null device, its signal mask empty and its
// signal dispositions the defaults; both outputs are read while it runs into
// the caller's sinks; at the deadline, or when a sink takes no more, the whole
// group is killed; and it is reaped on every way out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace stdio::sys {

using Clock = std::chrono::steady_clock;

// How long a command's output may stay open after the command exited or was
// killed, because a descendant holds it, before it is closed by force.
inline constexpr Clock::duration pipeGrace = std::chrono::seconds(2);

// Takes each piece of one output stream of a command as it is read. It
// returns false when it takes no more: the command's group is then killed and
// the rest of that output is read and dropped. A sink that keeps only what it
// wants and returns true lets the command run to its end.
using Sink = std::function<bool(std::string_view piece)>;

// The file to start for a name, or why there is none.
struct Found {
  std::string path;
  int error = 0;  // ENOENT when nothing of the name is found, else the failed check's errno
};

// A name holding "/" is the file itself, which must be an executable regular
// file. Any other name is searched for in the directories of PATH, in order;
// relative directories (the empty one included) are passed over, so that no
// command is taken from the server's working directory.
Found LookPath(const std::string& name);

// One command to run.
struct Command {
  std::string name;               // looked up with LookPath
  std::vector<std::string> args;  // after the program's own name, the file's path
  // The child's whole environment, "NAME=value" each; absent for this
  // process's own.
  std::optional<std::vector<std::string>> environment;
  Clock::time_point deadline;
  // Asked to stop, from any thread, the command's group is killed at once
  // (or it is not started); a token without a stop state never asks.
  std::stop_token stop = {};
};

// How a command ended: one outcome, which each caller matches in full (a
// switch without a default, so that the compiler names a case left out), so
// that every program states its own policy for each. When several befall a
// command, the first reason the runner killed its group decides (TimedOut,
// Refused or Stopped), then output held open (PipesHeld).
struct Ended {
  enum class Outcome {
    NotFound,    // no file to start for the name; nothing was started
    NotStarted,  // it could not be started; nothing runs
    TooLate,     // its deadline had passed before it could start; nothing was started
    Ran,         // it exited and its output ended
    PipesHeld,   // it ended, but its output was still open pipeGrace later and was closed
    TimedOut,    // the deadline passed before it and its output ended: its group was killed
    Refused,     // a sink took no more: its group was killed
    Lost,        // its output or its end could not be followed: its group was killed
    Stopped,     // it was asked to stop: its group was killed, or it was not started
  };
  Outcome outcome = Outcome::NotStarted;
  // For every outcome but Ran, what befell the command in an operator's
  // words, such as "it is not found on PATH" or "no pipe could be made for
  // its output: too many open files"; empty for Ran.
  std::string why;
  // Its wait status, as waitpid gives it, when it was reaped: for Ran,
  // PipesHeld, TimedOut and Refused. A command killed at its deadline may
  // have exited by itself before, while a descendant held its output.
  int status = 0;

  // Whether it was reaped having exited by itself with the status code.
  bool ExitedWith(int code) const;
};

// Runs the command, feeding its standard output to out and its standard
// error to err, and gives how it ended once it has been reaped. An exception
// thrown by a sink ends the command (its group killed, it reaped) and goes on
// to the caller.
Ended Run(const Command& command, const Sink& out, const Sink& err);

}  // namespace stdio::sys
