// The task pool of a session: the threads that run its tool calls, events
// and state changes (each a task, with the one reply its request is owed),
// and that take turns reading its input.
//
// The pool is a leader/follower pool. One thread at a time, the leader,
// holds the reading: it reads requests and answers the quick ones itself (a
// ping, a listing) through the session's read loop. Of the idle threads, one
// stands by for the input (it alone waits on it, with epoll), and the others,
// the followers, wait on a condition variable for a job, so that a job or
// input wakes one thread. A request that needs a task goes, as the pool
// decides:
// - to a follower, when more input is already buffered behind it, so that
//   the leader reads on;
// - or, when nothing is buffered behind it, the leader runs it itself: it
//   releases the reading and arms the input first (promoting a follower to
//   stand by, or starting a thread, when none does), so that the next request
//   is read at once by the standby, which becomes the leader. A host that
//   waits for each reply gets it without a hop between threads, and a request
//   sent while the task runs waits for nobody. As the task answers, its
//   thread takes the reading back unless the standby has taken it up, so
//   that the host's next request finds it reading: it disarms the input, and
//   the standby sleeps on (two system calls per task run that way).
// The thread that called Serve reads first and never runs a task, so that
// the end of input is never held up by one: it gives every task to the
// pool, hands the reading over once nothing is buffered, and waits for the
// end of input. An input that epoll cannot wait for (a regular file) is read
// by that thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "stdio/channel.h"
#include "stdio/sys/budget.h"

namespace stdio {

// The work of a task: answers its request through the handle it is given,
// before it returns (or drops the handle, which answers for it).
using taskWork = std::function<void(replyHandle)>;

struct task {
  replyHandle reply;
  taskWork work;
};

// What the session's read loop gives the pool: the next request that needs
// a task, and whether the input holds more after it without reading; no
// task once the input has ended or reading it failed.
struct readResult {
  std::optional<task> next;
  bool more = false;
};

// The session's read loop: reads and answers lines until one needs a task.
using readLoop = std::function<readResult()>;

class taskPool final : public std::enable_shared_from_this<taskPool>, public hostWait {
 public:
  static constexpr std::size_t defaultLimit = 1024;
  // An idle thread that has had no work for this long ends, unless it is the
  // standby that must take up a released reading.
  static constexpr std::chrono::seconds idleLife{5};

  // With unwritten, the bytes of replies not yet written: past a share of
  // the process's memory budget, no task is started (see takePlace).
  explicit taskPool(std::size_t limit, sys::MemoryBudget* unwritten = nullptr);
  ~taskPool() override;
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // Sets a step taken once, on the thread that starts the pool's first thread,
  // just before it does: the session takes the ending signals there. Call
  // before Serve.
  void BeforeFirstThread(std::function<void()> step) { beforeFirstThread_ = std::move(step); }

  // Reads input with read, on the calling thread first and then on the
  // pool's, and returns once the input has ended.
  void Serve(int input, readLoop read);

  // Runs a task on an idle thread or a new one, once it has a place (see
  // takePlace); for tests.
  void Start(task t);

  // Waits until no task runs, or until deadline has passed; true when none
  // runs.
  bool WaitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline);

  // No task will be started any more: idle threads end now, busy ones when
  // their task ends.
  void Close();

  // While a task waits for an answer from the host, it does not count
  // against the limit, so that the bound never holds back the answer it
  // awaits: the leader goes on to read it. Does nothing outside a task of
  // this pool.
  void Begin() override;
  void End() override;

 private:
  // Who holds the reading of the input.
  enum class reading {
    held,      // the leader reads
    released,  // nobody reads; the input is armed, and the standby takes it up
    ended,     // the input has ended (or reading it failed)
  };
  enum class woken { job, reading, end };
  enum class role { caller, pool };
  struct threadStart;

  static void* threadMain(void* start);
  // Starts a thread that runs first, if any, and then waits for work; or
  // that stands by for the input at once. 0, or the error, when first is
  // left as it was.
  int startThread(std::optional<task>& first, bool standby);
  void serve(std::optional<task> first, bool standby);
  // An idle thread stands by for the input when no other does, and waits
  // for a job (or to be promoted to stand by) otherwise.
  woken waitIdle(std::optional<task>& job, bool ranTask);
  woken standBy();

  // Reads as the leader until the reading leaves this thread; returns the
  // task to run here, if any.
  std::optional<task> lead(role who);
  // Runs t here, the reading released; true when this thread holds the
  // reading again after it.
  bool runHere(task t);
  void run(task t);
  // A task has ended: its place is free. Under mu_.
  void endTask();

  // Takes a place for a task. While limit tasks run, it first waits until
  // one of them ends; and while replies not yet written hold more than half
  // of the process's memory budget, until the host has read enough of them. The leader stops
  // reading meanwhile, so a host that sends faster than the tools answer (or stops reading their
  // replies) is held back by its own pipe, and nothing is dropped or
  // refused.
  void takePlace();
  // Runs a task that holds a place on an idle thread or a new one. When the
  // system refuses a new thread, the request is answered with an error.
  void dispatch(task t);

  // Releases the reading and arms the input, once a thread stands by for it
  // (an idle one is promoted, or one is started, when none does); false, the
  // reading kept, when that cannot be done.
  bool releaseReading();
  // Takes the reading back if the standby has not taken it up; true when
  // taken.
  bool reclaimReading();
  void endReading();
  // Arms or disarms the input in the standby's wait; under mu_.
  void setInputEvents(std::uint32_t events);

  std::mutex mu_;                      // guards the fields up to closed_
  std::condition_variable placeFree_;  // a task ended or gave its place back
  std::condition_variable ended_;      // the input ended
  std::condition_variable work_;       // a job, a promotion, or the pool closed
  std::deque<task> queue_;             // jobs for idle threads
  const std::size_t limit_;
  sys::MemoryBudget* const unwritten_;
  // The unwritten bytes past which no task is started.
  const std::size_t unwrittenShare_;
  std::size_t running_ = 0;  // tasks that hold a place, queued ones included
  std::size_t lent_ = 0;     // tasks that wait for the host without a place
  // Threads waiting on work_ for which no job or promotion is meant yet.
  std::size_t followers_ = 0;
  bool promotion_ = false;  // a follower is to become the standby
  // A thread stands by for the input (or is promoted or started to): it
  // alone waits on it, in wait_, so that input wakes one thread.
  bool standby_ = false;
  reading reading_ = reading::held;
  bool closed_ = false;

  int input_ = -1;
  readLoop read_;
  std::function<void()> beforeFirstThread_;
  std::once_flag firstThread_;
  const int wait_;                 // epoll: the input and closing_, for the standby
  const int closing_;              // eventfd: set once, when the pool closes
  bool handOverPossible_ = false;  // the input can be waited for with epoll
};

}  // namespace stdio
