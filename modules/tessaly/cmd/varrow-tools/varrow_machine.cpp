// The command runner, the library's with varrow-tools' policy and wording,
// and the process-name listing.
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "stdio/sys/command.h"
#include "stdio/sys/proc.h"
#include "stdio/text.h"
#include "varrow.h"

namespace varrow {

using stdio::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto runTimeout = std::chrono::seconds(10);
// Error output only words the failure, so a runaway writer is not kept whole.
constexpr std::size_t errorOutputCap = std::size_t{64} * 1024;

// Keeps a command's standard output up to most bytes; a command
// that writes more is refused, and so ended, rather than kept without bound.
// The room grows by doubling from 64 KiB up to the limit exactly: left to
// itself, a string just short of the limit would double its room beyond it,
// and a copy into twice the limit would cost twice the memory.
stdio::sys::Sink keepBounded(std::string& out, std::size_t most) {
  return [&out, most](std::string_view piece) {
    if (piece.size() > most - out.size()) return false;
    if (piece.size() > out.capacity() - out.size()) {
      out.reserve(std::min(
          most, std::max({2 * out.capacity(), out.size() + piece.size(), std::size_t{64} << 10})));
    }
    out.append(piece);
    return true;
  };
}

// Keeps the first errorOutputCap bytes and lets the command run on.
stdio::sys::Sink keepFirst(std::string& err) {
  return [&err](std::string_view piece) {
    err.append(piece.substr(0, errorOutputCap - std::min(err.size(), errorOutputCap)));
    return true;
  };
}

// How a command that ran but did not succeed ended, when it said nothing.
std::string platformFailure(const std::string& name, const stdio::sys::Ended& ended) {
  const int status = ended.status;
  if (WIFEXITED(status)) return name + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (ended.outcome == stdio::sys::Ended::Outcome::TimedOut) {
    return name + " was killed at its deadline";
  }
  const int sig = WTERMSIG(status);
  const char* what = ::sigdescr_np(sig);
  return name + " was ended by signal " + std::to_string(sig) +
         (what ? " (" + stdio::text::LowerASCII(what) + ")" : std::string());
}

std::string tooMuchOutput(const std::string& name, std::size_t most) {
  return name + " wrote more than " + std::to_string(most >> 20) +
         " MiB on its standard output and was ended";
}

}  // namespace

Context Context::WithTimeout(Clock::duration timeout) const {
  const auto end = Clock::now() + timeout;
  Context shorter = *this;
  shorter.Deadline = Deadline ? std::min(*Deadline, end) : end;
  return shorter;
}

Context Context::WithMostOutput(std::size_t bytes) const {
  Context smaller = *this;
  smaller.MostOutput = bytes;
  return smaller;
}

stdio::Result<std::string> execRunner(const Context& ctx, const std::string& name,
                                      const std::vector<std::string>& args) {
  using Outcome = stdio::sys::Ended::Outcome;
  std::string out;
  std::string err;
  const auto ended =
      stdio::sys::Run({name, args, std::nullopt, *ctx.WithTimeout(runTimeout).Deadline},
                      keepBounded(out, ctx.MostOutput), keepFirst(err));
  switch (ended.outcome) {
    case Outcome::NotFound:
    case Outcome::NotStarted:
    case Outcome::TooLate:
      return {{}, Error::New(name + " cannot be started: " + ended.why)};
    // A stopped command's call already has its answer from another step.
    case Outcome::Lost:
    case Outcome::Stopped:
      return {{}, Error::New(name + " was ended: " + ended.why)};
    case Outcome::Refused:
      return {{}, Error::New(tooMuchOutput(name, ctx.MostOutput))};
    // Its status decides: a command that exited 0 answered, though a
    // descendant held its output open afterwards.
    case Outcome::Ran:
    case Outcome::PipesHeld:
    case Outcome::TimedOut:
      break;
  }
  if (ended.ExitedWith(0)) return {std::move(out), {}};
  const std::string_view said = stdio::text::TrimSpace(err);
  if (!said.empty()) return {{}, Error::New(name + ": " + std::string(said))};
  return {{}, Error::New(platformFailure(name, ended))};
}

std::vector<std::string> runningIn(const std::string& proc) {
  stdio::sys::ProcTable table(proc);
  std::set<std::string> names;
  for (const std::string& id : table.Processes()) {
    if (std::optional<std::string> name = table.NameOf(id)) names.insert(std::move(*name));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> running() { return runningIn("/proc"); }

}  // namespace varrow
