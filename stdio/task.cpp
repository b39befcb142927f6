#include "stdio/task.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace stdio {
namespace {

// The pool whose task the calling thread runs, if any.
thread_local taskPool* currentPool = nullptr;

}  // namespace

struct taskPool::threadStart {
  std::shared_ptr<taskPool> pool;
  job first;
};

void taskPool::Start(replyHandle reply, taskWork work) {
  {
    std::unique_lock lock(mu_);
    placeFree_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
    if (idle_ > queue_.size()) {
      queue_.push_back(job{std::move(reply), std::move(work)});
      workReady_.notify_one();
      return;
    }
  }
  auto start = std::make_unique<threadStart>(
      threadStart{shared_from_this(), job{std::move(reply), std::move(work)}});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    static_cast<void>(start.release());  // now owned by the thread
    return;
  }
  replyHandle refused = std::move(start->first.reply);
  const std::string method = refused.method();
  std::move(refused).ReplyError(
      internalError,
      method + " cannot be served now: no thread can be started: " + std::strerror(rc));
  std::lock_guard lock(mu_);
  --running_;
  placeFree_.notify_all();
}

void* taskPool::threadMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  const std::shared_ptr<taskPool> pool = std::move(start->pool);
  pool->serve(std::move(start->first));
  return nullptr;
}

void taskPool::serve(job first) {
  currentPool = this;
  std::optional<job> current(std::move(first));
  while (current) {
    try {
      current->work(std::move(current->reply));
    } catch (...) {
      // The work has failed; its reply handle, dropped on the way out,
      // has answered for it.
    }
    current.reset();
    std::unique_lock lock(mu_);
    --running_;
    placeFree_.notify_all();
    ++idle_;
    workReady_.wait_for(lock, idleLife, [&] { return !queue_.empty() || closed_; });
    --idle_;
    if (!queue_.empty()) {
      current.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  currentPool = nullptr;
}

bool taskPool::WaitUntilIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto idle = [&] { return running_ + lent_ == 0; };
  if (!deadline) {
    placeFree_.wait(lock, idle);
    return true;
  }
  return placeFree_.wait_until(lock, *deadline, idle);
}

void taskPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  workReady_.notify_all();
}

taskPool::awaitingHost::awaitingHost() : pool_(currentPool) {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mu_);
  --pool_->running_;
  ++pool_->lent_;
  pool_->placeFree_.notify_all();
}

taskPool::awaitingHost::~awaitingHost() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mu_);
  ++pool_->running_;
  --pool_->lent_;
}

void startTask(channel& c, replyHandle reply, taskWork work) {
  c.tasks->Start(std::move(reply), std::move(work));
}

}  // namespace stdio
