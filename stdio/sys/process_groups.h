// The register of running process groups: every command a tool starts runs as
// the leader of a process group of its own and is entered here while it runs,
// so that a server that ends early (a signal, or the end of its wait for the
// last tasks) kills what it started instead of leaving it behind.
#pragma once

#include <sys/types.h>

namespace stdio::sys {

// One command's place in the register. Taken before the command starts, so
// that the process cannot end between the start and the entry without killing
// it; left before the command's leader is reaped, so that its group id cannot
// be reused by a stranger while it is still listed.
class GroupEntry {
 public:
  GroupEntry();
  ~GroupEntry();
  GroupEntry(const GroupEntry&) = delete;
  GroupEntry& operator=(const GroupEntry&) = delete;

  // False when the process is ending: the command must not be started.
  bool Open() const { return open_; }

  // The command started as the leader of the process group group. When the
  // process began to end meanwhile, the group is killed at once.
  void Enter(pid_t group);

  // The command has ended, or did not start; called by the destructor too.
  void Leave();

 private:
  bool open_ = false;  // a place was taken and not yet given back
  pid_t group_ = 0;    // entered group, 0 before Enter
};

// Kills every registered group with SIGKILL and closes the register, after
// waiting a moment for commands that are being started. Called once the
// process has decided to end.
void KillRunningGroups();

}  // namespace stdio::sys
