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
constexpr std::size_t errorOutputCap = std::size_t{64} * 1024;

// Keeps a command's standard output up to most bytes, and its error output
// up to errorOutputCap, holding their room in held; a command that writes
// more, or whose output finds no room in the budget, is refused, and so
// ended, rather than kept without bound. The room grows by doubling from
// 64 KiB up to the limit exactly: left to itself, a string just short of the
// limit would double its room beyond it, and a copy into twice the limit
// would cost twice the memory.
struct keeping {
  std::string out;
  std::string err;
  stdio::sys::HeldBytes held{stdio::sys::ProcessBudget()};
  std::string refusal;  // why the budget had no room, when it had none

  // Room for more bytes in s, held first.
  bool makeRoom(std::string& s, std::size_t more, std::size_t most) {
    if (more <= s.capacity() - s.size()) return true;
    const std::size_t room =
        std::min(most, std::max({2 * s.capacity(), s.size() + more, std::size_t{64} << 10}));
    // While the text moves to its new room, the old room is held too.
    stdio::sys::HeldBytes moving(stdio::sys::ProcessBudget());
    if (!held.GrowTo(held.Size() + room - s.capacity()) || !moving.GrowTo(s.capacity())) {
      refusal = stdio::sys::ProcessBudget().RefusalText(room);
      return false;
    }
    s.reserve(room);
    return true;
  }
  stdio::sys::Sink Out(std::size_t most) {
    return [this, most](std::string_view piece) {
      if (piece.size() > most - out.size()) return false;
      if (!makeRoom(out, piece.size(), most)) return false;
      out.append(piece);
      return true;
    };
  }
  // Error output only words the failure, so a runaway writer is not kept
  // whole: the rest is dropped and the command runs on.
  stdio::sys::Sink Err() {
    return [this](std::string_view piece) {
      piece = piece.substr(0, errorOutputCap - std::min(err.size(), errorOutputCap));
      if (!makeRoom(err, piece.size(), errorOutputCap)) return false;
      err.append(piece);
      return true;
    };
  }
};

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

stdio::Result<Captured> execRunner(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& args) {
  using Outcome = stdio::sys::Ended::Outcome;
  keeping kept;
  const auto ended =
      stdio::sys::Run({name, args, std::nullopt, *ctx.WithTimeout(runTimeout).Deadline},
                      kept.Out(ctx.MostOutput), kept.Err());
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
      if (!kept.refusal.empty()) return {{}, Error::New(name + " was ended: " + kept.refusal)};
      return {{}, Error::New(tooMuchOutput(name, ctx.MostOutput))};
    // Its status decides: a command that exited 0 answered, though a
    // descendant held its output open afterwards.
    case Outcome::Ran:
    case Outcome::PipesHeld:
    case Outcome::TimedOut:
      break;
  }
  if (ended.ExitedWith(0)) return {{std::move(kept.out), std::move(kept.held)}, {}};
  const std::string_view said = stdio::text::TrimSpace(kept.err);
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
