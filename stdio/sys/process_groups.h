// The register of running process groups: every command a tool starts runs as
// the leader of a process group of its own and is entered here while it runs,
// so that a server that ends early (a signal, or the end of its wait for the
// last tasks) kills what it started instead of leaving it behind.
//
// One mutex guards the set of groups and whether the register is closed. A
// command is started with that mutex held, and the end closes the register
// under it: the end comes either before a start, which is then refused, or
// after the started group is in the set, which the end then kills. No started
// command is ever missing from the set. posix_spawn returns once the child
// has gone on to run the program, so a start holds the mutex for well under
// a millisecond; starts wait for each other that long at most.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>

namespace stdio::sys {

// One command's place in the register, from its start until it leaves.
class GroupEntry {
 public:
  GroupEntry() = default;
  ~GroupEntry() { Leave(); }
  GroupEntry(const GroupEntry&) = delete;
  GroupEntry& operator=(const GroupEntry&) = delete;

  // What Start did.
  enum class Start {
    Entered,  // the command started and its group is in the register
    Failed,   // spawn failed: nothing runs
    Ending,   // the process is ending: spawn was not called
  };

  // Calls spawn with the register's mutex held and enters the group it
  // started. spawn starts one command as the leader of a new process group
  // and gives 0 with its pid set, or an errno (kept in error). Ending, without
  // calling spawn, once KillRunningGroups has run; Failed with ENOMEM when
  // there is no memory for the place.
  [[nodiscard]] Start Spawn(const std::function<int(pid_t& pid)>& spawn, int& error);

  // The leader of the entered group: the started command's pid.
  pid_t Leader() const { return *entered_; }

  // Leaves the register: the command has ended, and its leader is about to be
  // reaped. Left before the reaping, so that the group id cannot pass to a
  // stranger while it is listed. Called by the destructor too.
  void Leave();

 private:
  // The place in the register's list, when entered.
  std::list<pid_t> place_;
  std::list<pid_t>::iterator entered_;
  bool in_ = false;
};

// Kills every registered group (and its leader, should it have left the
// group) with SIGKILL and closes the register for good: later starts are
// refused. Called once the process has decided to end, from normal context.
void KillRunningGroups();

}  // namespace stdio::sys
