// Tasks: each tool call, event and state change runs as a task, with the one
// reply its request is owed, on a thread of its session's pool; and the
// reading of the session's input, which moves between the pool's threads.
#pragma once

#include <atomic>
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

namespace stdio {

// The work of a task: answers its request through the handle it is given.
using taskWork = std::function<void(replyHandle)>;

struct task {
  replyHandle reply;
  taskWork work;
};

// Who reads: the thread that called the session, which never runs a task
// (so that the end of input is never held up by one), or a pool thread.
enum class readerKind { caller, pool };

// Why the read loop gave the reading up.
struct readStop {
  enum class why {
    ended,     // the input ended, or reading it failed
    runHere,   // a task to run on the reading thread itself
    handOver,  // the caller hands the reading to the pool
  };
  why reason = why::ended;
  std::optional<task> here;  // for runHere
};

// The session's read loop: reads and handles lines until it stops.
using readLoop = std::function<readStop(readerKind)>;

// The threads of one session. A task runs on an idle thread when there is
// one and on a new thread only when none is idle; a thread that has had no
// work for idleLife ends.
//
// A host that waits for each reply before it sends the next request gets it
// without a hop between threads: the thread that read a request whose input
// holds nothing after it runs the task itself, and releases the reading
// meanwhile: it arms the input in the idle threads' wait, so that one of
// them takes up the reading as soon as input arrives, and disarms it as the
// task answers if none has. So a slow tool holds up no request behind it, at
// the price of two system calls (epoll_ctl) per task run that way. Input
// that cannot be waited for that way
// (a regular file) is read by the caller alone, and every task goes to the
// pool.
class taskPool : public std::enable_shared_from_this<taskPool> {
 public:
  static constexpr std::size_t defaultLimit = 1024;
  static constexpr std::chrono::seconds idleLife{5};

  explicit taskPool(std::size_t limit);
  ~taskPool();
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // Reads input with read on the calling thread until the input has ended,
  // and then returns. Once a task comes, the reading may move to the pool's
  // threads; the call then waits for the end of input.
  void Read(int input, readLoop read);

  // Takes a place for a task. While limit tasks run, it first waits until
  // one of them ends: the read loop stops reading, so a host that sends
  // faster than the tools answer (or stops reading their replies) is held
  // back by its own pipe, and nothing is dropped or refused.
  //
  // The bound must never hold back an answer that a task awaits from the
  // host: such a task gives its place back while it waits (awaitingHost), so
  // that this wait ends and the read loop goes on to read the answer.
  void TakePlace();

  // Runs a task that holds a place on an idle thread or a new one. When the
  // system refuses a new thread, the request is answered with an error.
  void Dispatch(task t);

  // Whether the reading may leave the thread that holds it: an idle thread
  // stands ready (one is started when none is idle) to take it up when input
  // arrives. False when that cannot be done; the reader reads on.
  bool ReadyToHandOver();

  // Waits until no task runs, or until deadline has passed; true when none
  // runs.
  bool WaitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline);

  // No task will be started any more: idle threads end now, busy ones when
  // their task ends.
  void Close();

  // Called as a task answers, which is the last thing it does: a task run on
  // the thread that read it takes the reading back first, so that the host's
  // next request, sent once it has the answer, finds this thread reading
  // instead of waking another. Does nothing elsewhere.
  static void Answering();

  // Held by a task while it waits for an answer from the host: meanwhile the
  // task does not count against the limit. Does nothing outside a task.
  class awaitingHost {
   public:
    awaitingHost();
    ~awaitingHost();
    awaitingHost(const awaitingHost&) = delete;
    awaitingHost& operator=(const awaitingHost&) = delete;

   private:
    taskPool* pool_;
  };

 private:
  struct threadStart;
  enum class woken { job, reading, end };

  static void* threadMain(void* start);
  // Starts a thread that runs first, if any, and then waits for work; 0, or
  // the error, when first is left as it was.
  int startThread(std::optional<task>& first);
  void serve(std::optional<task> first);
  woken waitIdle(std::optional<task>& job);
  void run(task t);
  void readOnPool();
  void handOver();
  void releaseReading();
  // Arming and disarming the input in the idle threads' wait; called under
  // mu_.
  void armInput();
  void setInputEvents(std::uint32_t events);
  bool reclaimReading();
  // Takes the reading unless another thread holds it or the input has ended;
  // called under mu_.
  bool takeReading();
  void endReading();

  std::mutex mu_;                       // guards the fields up to closed_
  std::condition_variable placeFree_;   // a task ended or gave its place back
  std::condition_variable callerWake_;  // the input ended
  std::deque<task> queue_;              // tasks handed to idle threads
  const std::size_t limit_;
  std::size_t running_ = 0;     // tasks that hold a place, queued ones included
  std::size_t lent_ = 0;        // tasks that wait for the host without a place
  std::size_t idle_ = 0;        // threads waiting for work
  bool standbyNeeded_ = false;  // an idle thread must stay to take up the reading
  bool inputArmed_ = false;     // input wakes an idle thread (once)
  bool inputEnded_ = false;
  bool closed_ = false;

  std::atomic<bool> reading_{false};  // some thread holds the reading
  int input_ = -1;
  readLoop read_;
  const int wait_;                 // epoll: what idle threads wait for
  const int jobs_;                 // eventfd: one count per queued task
  const int closing_;              // eventfd: set once, when the pool closes
  bool pooled_ = false;            // threads wait for more work after a task
  bool handOverPossible_ = false;  // the input can be waited for with epoll
};

// Runs a task on the channel's pool, answering through reply; for tests.
void startTask(channel& c, replyHandle reply, taskWork work);

}  // namespace stdio
