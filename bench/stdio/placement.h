// Where the benchmark and the server run during lock-step round trips. Left
// free, the kernel keeps the two on one core for some sessions and splits
// them over two for others, depending on what the benchmark ran just before;
// a split session's round trips take about half as long again. Pinned, each
// placement is measured on its own.
#pragma once

#include <sched.h>

namespace bench {

enum class Placement { free, oneCore, twoCores };

// The number of CPUs the calling thread may run on.
int AllowedCpus();

// Pins the calling thread to one CPU at a time and gives it back the CPUs it
// had when it goes. A child started meanwhile inherits the pinning.
class PinnedThread {
 public:
  PinnedThread();
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  // Onto the index-th CPU this thread was allowed; stays put if there is none.
  void MoveTo(int index);

 private:
  cpu_set_t saved_;
};

}  // namespace bench
