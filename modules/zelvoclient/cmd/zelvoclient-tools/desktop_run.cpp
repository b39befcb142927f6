// The default Runner: the library's command runner with the desktop layer's
// policy. The command sees the server's environment with LC_ALL=C and the
// caller's entries over it, each of its outputs is kept up to mostOutput
// bytes while the rest is drained and dropped, and how it ended becomes an
// Output's code and error.
#include <sys/wait.h>

#include <unordered_set>

#include "desktop.h"
#include "stdio/sys/command.h"

extern char** environ;

namespace zelvoclient {
namespace {

// The server's environment, then LC_ALL=C, then extra; each name once, the
// last entry winning, in the place of that last entry.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string_view> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  all.emplace_back("LC_ALL=C");
  for (const auto& e : extra) all.emplace_back(e);

  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::size_t eq = it->find('=');
    if (eq == std::string_view::npos) continue;
    if (seen.insert(it->substr(0, eq)).second) out.emplace_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

// A sink that keeps what capped keeps, its room held in held first, and lets
// the command run to its end; when the budget has no room it takes no more,
// so that the command is ended, and refusal says why.
stdio::sys::Sink into(capped& sink, stdio::sys::HeldBytes& held, std::string& refusal) {
  return [&sink, &held, &refusal](std::string_view piece) {
    const std::size_t had = sink.b.capacity();
    if (std::min(piece.size(), mostOutput - std::min(sink.b.size(), mostOutput)) >
        had - sink.b.size()) {
      // Room for the piece at the capped size, the old room too while the text moves.
      const std::size_t room =
          std::min(mostOutput, std::max(2 * had, sink.b.size() + piece.size()));
      if (!held.GrowTo(held.Size() + room + had)) {
        refusal = stdio::sys::ProcessBudget().RefusalText(room);
        return false;
      }
      sink.b.reserve(room);
    }
    sink.write(piece);
    return true;
  };
}

// The code and error of an Output for how the command ended: 124 for the
// deadline, 127 with the reason for a command that did not run to its own
// end, else its exit code (-1 for a signal).
void classify(const stdio::sys::Ended& ended, Output& o) {
  using Outcome = stdio::sys::Ended::Outcome;
  switch (ended.outcome) {
    case Outcome::NotFound:
      o.Code = 127;
      o.Err = ErrNotInstalled;
      return;
    case Outcome::TooLate:
    case Outcome::TimedOut:
      o.Code = 124;
      o.Err = ErrTimedOut;
      return;
    // Its sinks refuse only for the budget, whose reason is set after; held pipes cut
    // its output short, so what it printed is not trusted; a stopped command
    // did not run to its end, whatever it printed.
    case Outcome::NotStarted:
    case Outcome::PipesHeld:
    case Outcome::Refused:
    case Outcome::Lost:
    case Outcome::Stopped:
      o.Code = 127;
      o.Err = Error::New(ended.why);
      return;
    case Outcome::Ran:
      o.Code = WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
      return;
  }
}

}  // namespace

std::size_t capped::write(std::string_view p) {
  const std::size_t room = mostOutput - std::min(b.size(), mostOutput);
  if (p.size() <= room) {
    b.append(p);
  } else {
    b.append(p.substr(0, room));
    cut = true;
  }
  return p.size();
}

Output execRun(const Context& ctx, const std::vector<std::string>& env, const std::string& name,
               const std::vector<std::string>& args) {
  capped out, err;
  stdio::sys::HeldBytes held(stdio::sys::ProcessBudget());
  std::string refusal;
  const auto ended = stdio::sys::Run({name, args, childEnvironment(env), ctx.deadline},
                                     into(out, held, refusal), into(err, held, refusal));
  Output o;
  o.Stdout = std::move(out.b);
  o.Stderr = std::move(err.b);
  o.Cut = out.cut || err.cut;
  o.Held = std::make_shared<const stdio::sys::HeldBytes>(std::move(held));
  classify(ended, o);
  // Only the budget refuses output: its reason is the command's error.
  if (!refusal.empty()) o.Err = Error::New(refusal);
  return o;
}

}  // namespace zelvoclient
