// Tasks: each tool call, event and state change runs as a task, on a thread
// of its session's pool, with the one reply its request is owed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "stdio/channel.h"

namespace stdio {

// The work of a task: answers its request through the handle it is given.
using taskWork = std::function<void(replyHandle)>;

// The threads that run one session's tasks. A task runs on an idle thread when
// there is one and on a new thread only when none is idle; a thread that has
// had no work for idleLife ends.
class taskPool : public std::enable_shared_from_this<taskPool> {
 public:
  static constexpr std::size_t defaultLimit = 1024;
  static constexpr std::chrono::seconds idleLife{5};

  explicit taskPool(std::size_t limit) : limit_(limit) {}

  // Runs work with reply. While limit tasks run, it first waits until one of
  // them ends: the read loop that calls it stops reading, so a host that
  // sends faster than the tools answer (or stops reading their replies) is
  // held back by its own pipe, and nothing is dropped or refused. When the
  // system refuses a new thread, the request is answered with an error.
  //
  // The bound must never hold back an answer that a task awaits from the
  // host: such a task gives its place back while it waits (awaitingHost), so
  // that this wait ends and the read loop goes on to read the answer.
  void Start(replyHandle reply, taskWork work);

  // Waits until no task runs, or until deadline has passed; true when none
  // runs.
  bool WaitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline);

  // No task will be started any more: idle threads end now, busy ones when
  // their task ends.
  void Close();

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
  struct job {
    replyHandle reply;
    taskWork work;
  };
  struct threadStart;

  static void* threadMain(void* start);
  void serve(job first);

  std::mutex mu_;                      // guards everything below
  std::condition_variable placeFree_;  // a task ended or gave its place back
  std::condition_variable workReady_;  // a job was queued, or the pool closed
  std::deque<job> queue_;              // jobs handed to idle threads
  const std::size_t limit_;
  std::size_t running_ = 0;  // tasks that hold a place, queued ones included
  std::size_t lent_ = 0;     // tasks that wait for the host without a place
  std::size_t idle_ = 0;     // threads waiting for a job
  bool closed_ = false;
};

// Runs work on the channel's pool, answering through reply.
void startTask(channel& c, replyHandle reply, taskWork work);

}  // namespace stdio
