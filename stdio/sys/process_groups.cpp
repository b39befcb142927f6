#include "stdio/sys/process_groups.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace stdio::sys {
namespace {

// How long the end of the process waits for commands that are being started
// to be entered; a start takes a few milliseconds.
constexpr auto startsGrace = std::chrono::seconds(1);

struct groupRegister {
  std::mutex mu;  // guards everything below
  std::condition_variable startsDone;
  std::unordered_set<pid_t> groups;
  int starting = 0;     // places taken whose command is not entered yet
  bool closed = false;  // the process is ending
};

// Never destroyed: tasks may still start or end commands while the process
// ends.
groupRegister& theRegister = *new groupRegister;

}  // namespace

GroupEntry::GroupEntry() {
  std::lock_guard lock(theRegister.mu);
  if (theRegister.closed) return;
  ++theRegister.starting;
  open_ = true;
}

GroupEntry::~GroupEntry() { Leave(); }

void GroupEntry::Enter(pid_t group) {
  std::lock_guard lock(theRegister.mu);
  if (!open_ || group_ != 0) return;
  --theRegister.starting;
  theRegister.startsDone.notify_all();
  group_ = group;
  if (theRegister.closed) {
    ::kill(-group, SIGKILL);
    return;
  }
  theRegister.groups.insert(group);
}

void GroupEntry::Leave() {
  std::lock_guard lock(theRegister.mu);
  if (!open_) return;
  open_ = false;
  if (group_ == 0) {
    --theRegister.starting;
    theRegister.startsDone.notify_all();
  } else {
    theRegister.groups.erase(group_);
  }
}

void KillRunningGroups() {
  std::unique_lock lock(theRegister.mu);
  theRegister.closed = true;
  theRegister.startsDone.wait_for(lock, startsGrace, [] { return theRegister.starting == 0; });
  for (const pid_t group : theRegister.groups) ::kill(-group, SIGKILL);
  theRegister.groups.clear();
}

}  // namespace stdio::sys
