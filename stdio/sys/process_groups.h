// The register of running process groups: every command a tool starts runs as
// the leader of a process group of its own and is entered here while it runs,
// so that a server that ends early (a signal, or the end of its wait for the
// last tasks) kills what it started instead of leaving it behind.
//
// The register is a fixed table of atomic slots, so that a signal handler may
// read it: ending on a signal needs no thread of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace stdio::sys {

// One command's place in the register. Taken before the command starts, so
// that the process cannot end between the start and the entry without killing
// it; left before the command's leader is reaped, so that its group id cannot
// be reused by a stranger while it is still listed. From the place's taking to
// the entry, SIGTERM and SIGINT are blocked on the calling thread, so that the
// end they bring waits for the entry on another thread instead of stopping
// this one before it.
class GroupEntry {
 public:
  GroupEntry();
  ~GroupEntry();
  GroupEntry(const GroupEntry&) = delete;
  GroupEntry& operator=(const GroupEntry&) = delete;

  // False when the process is ending (or, beyond any bound a server meets,
  // runs 8,192 commands at once): the command must not be started.
  bool Open() const { return open_; }

  // The command started as the leader of the process group group. When the
  // process began to end meanwhile, the group is killed at once.
  void Enter(pid_t group);

  // The command has ended, or did not start; called by the destructor too.
  void Leave();

 private:
  void unblockSignals();

  bool open_ = false;     // a place was taken and not yet given back
  bool entered_ = false;  // a group is in the place
  std::size_t slot_ = 0;  // the place, when open_
  bool blocked_ = false;  // the ending signals are blocked until the entry
  sigset_t before_;       // the thread's mask before that
};

// Kills every registered group with SIGKILL and closes the register, after
// waiting a moment for commands that are being started. Called once the
// process has decided to end; safe in a signal handler.
void KillRunningGroups();

// SIGTERM and SIGINT, the signals that end a server early.
sigset_t EndingSignals();

}  // namespace stdio::sys
