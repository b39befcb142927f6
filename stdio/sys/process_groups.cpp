#include "stdio/sys/process_groups.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

namespace stdio::sys {
namespace {

// A slot holds a group id, or one of these.
constexpr pid_t freeSlot = 0;
constexpr pid_t starting = -1;  // taken for a command that is being started

// More than a server can run at once: its tasks are bounded, and each runs
// a few commands at a time.
constexpr std::size_t slotCount = 8192;

static_assert(std::atomic<pid_t>::is_always_lock_free, "the register is read in a signal handler");

// Static and never destroyed: tasks may start or end commands while the
// process ends.
std::atomic<pid_t> slots[slotCount];
std::atomic<std::size_t> nextSlot{0};
std::atomic<bool> closed{false};

bool anyStarting() {
  for (const std::atomic<pid_t>& slot : slots) {
    if (slot.load(std::memory_order_acquire) == starting) return true;
  }
  return false;
}

}  // namespace

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

GroupEntry::GroupEntry() {
  if (closed.load(std::memory_order_acquire)) return;
  const sigset_t ending = EndingSignals();
  blocked_ = pthread_sigmask(SIG_BLOCK, &ending, &before_) == 0;
  for (std::size_t tried = 0; tried < slotCount && !open_; ++tried) {
    const std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % slotCount;
    pid_t expected = freeSlot;
    if (slots[slot].compare_exchange_strong(expected, starting, std::memory_order_acq_rel)) {
      slot_ = slot;
      open_ = true;
    }
  }
  if (open_ && closed.load(std::memory_order_acquire)) Leave();
  if (!open_) unblockSignals();
}

GroupEntry::~GroupEntry() { Leave(); }

void GroupEntry::Enter(pid_t group) {
  if (!open_ || entered_) return;
  slots[slot_].store(group, std::memory_order_release);
  entered_ = true;
  unblockSignals();
  // The end may have come while this start was waited for, and gone on
  // without it after its wait's bound.
  if (closed.load(std::memory_order_acquire)) ::kill(-group, SIGKILL);
}

void GroupEntry::Leave() {
  if (!open_) return;
  open_ = false;
  slots[slot_].store(freeSlot, std::memory_order_release);
  unblockSignals();
}

void GroupEntry::unblockSignals() {
  if (!blocked_) return;
  blocked_ = false;
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void KillRunningGroups() {
  closed.store(true, std::memory_order_release);
  // Starts take a few milliseconds; a second is more than enough.
  const timespec millisecond{0, 1000000};
  for (int waited = 0; waited < 1000 && anyStarting(); ++waited) nanosleep(&millisecond, nullptr);
  for (const std::atomic<pid_t>& slot : slots) {
    const pid_t group = slot.load(std::memory_order_acquire);
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

}  // namespace stdio::sys
