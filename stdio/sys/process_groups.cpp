#include "stdio/sys/process_groups.h"

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <new>

namespace stdio::sys {
namespace {

struct groupRegister {
  std::mutex mu;
  std::list<pid_t> groups;  // guarded by mu: the leaders of the running commands' groups
  bool closed = false;      // guarded by mu: the process is ending
};

// Never destroyed: tasks may start or end commands while the process ends.
groupRegister& running() {
  static groupRegister& r = *new groupRegister;
  return r;
}

}  // namespace

GroupEntry::Start GroupEntry::Spawn(const std::function<int(pid_t& pid)>& spawn, int& error) {
  error = 0;
  // The node is made here, so that entering the group cannot fail once the
  // command runs.
  try {
    place_.push_back(0);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return Start::Failed;
  }
  groupRegister& r = running();
  std::lock_guard lock(r.mu);
  if (r.closed) return Start::Ending;
  pid_t pid = -1;
  error = spawn(pid);
  if (error != 0) return Start::Failed;
  place_.front() = pid;
  entered_ = place_.begin();
  r.groups.splice(r.groups.end(), place_, entered_);
  in_ = true;
  return Start::Entered;
}

void GroupEntry::Leave() {
  if (!in_) return;
  groupRegister& r = running();
  std::lock_guard lock(r.mu);
  r.groups.erase(entered_);
  in_ = false;
}

void KillRunningGroups() {
  groupRegister& r = running();
  std::lock_guard lock(r.mu);
  r.closed = true;
  for (const pid_t leader : r.groups) {
    ::kill(-leader, SIGKILL);
    ::kill(leader, SIGKILL);
  }
}

}  // namespace stdio::sys
