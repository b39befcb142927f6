#include "stdio/task.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "stdio/sys/files.h"

namespace stdio {
namespace {

// The pool whose thread this is, if any: what tells Begin and End that they
// are called by one of the pool's tasks.
thread_local const taskPool* poolOfThisThread = nullptr;

constexpr int idleMillis = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(taskPool::idleLife).count());

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

bool watch(int wait, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(wait, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// A task run by the thread that read it, until it answers.
struct ranHere {
  taskPool* pool;
  bool answered = false;  // and the reading was reclaimed then
  bool reading = false;   // this thread holds the reading again
};

}  // namespace

struct taskPool::threadStart {
  std::shared_ptr<taskPool> pool;
  std::optional<task> first;
};

taskPool::taskPool(std::size_t limit)
    : limit_(limit),
      wait_(epoll_create1(EPOLL_CLOEXEC)),
      jobs_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
      closing_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without them threads are not kept: each task gets a thread of its own.
  pooled_ = wait_ >= 0 && jobs_ >= 0 && closing_ >= 0 && watch(wait_, jobs_, EPOLLIN) &&
            watch(wait_, closing_, EPOLLIN);
}

taskPool::~taskPool() {
  closeIfOpen(wait_);
  closeIfOpen(jobs_);
  closeIfOpen(closing_);
}

void taskPool::Serve(int input, readLoop read) {
  input_ = input;
  read_ = std::move(read);
  // An input that epoll cannot wait for (a regular file) is never handed
  // over. It joins the idle threads' wait disarmed.
  handOverPossible_ = pooled_ && watch(wait_, input_, EPOLLONESHOT);
  lead(role::caller);
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return reading_ == reading::ended; });
}

// The pool's one decision per task: run it here, give it to an idle thread,
// or hand the reading over.
std::optional<task> taskPool::lead(role who) {
  for (;;) {
    readResult r = read_();
    if (!r.next) {
      endReading();
      return std::nullopt;
    }
    takePlace();
    if (who == role::pool && !r.more && releaseReading()) return std::move(r.next);
    dispatch(std::move(*r.next));
    if (who == role::caller && !r.more && releaseReading()) return std::nullopt;
  }
}

bool taskPool::runHere(task t) {
  ranHere here{this};
  t.reply.SetBeforeReply({[](void* context) {
                            auto* h = static_cast<ranHere*>(context);
                            if (h->answered) return;
                            h->answered = true;
                            h->reading = h->pool->reclaimReading();
                          },
                          &here});
  run(std::move(t));
  if (!here.answered) here.reading = reclaimReading();
  return here.reading;
}

void taskPool::takePlace() {
  std::unique_lock lock(mu_);
  placeFree_.wait(lock, [&] { return running_ < limit_; });
  ++running_;
}

void taskPool::Start(task t) {
  takePlace();
  dispatch(std::move(t));
}

void taskPool::dispatch(task t) {
  {
    std::lock_guard lock(mu_);
    if (pooled_ && idle_ > queue_.size()) {
      queue_.push_back(std::move(t));
      const std::uint64_t one = 1;
      // Adding one to an event counter fails only at its overflow. A cast to
      // void does not quiet the unused result under _FORTIFY_SOURCE.
      [[maybe_unused]] const ssize_t written = ::write(jobs_, &one, sizeof one);
      return;
    }
  }
  std::optional<task> first(std::move(t));
  const int rc = startThread(first);
  if (rc == 0) return;
  const std::string method = first->reply.method();
  std::move(first->reply)
      .ReplyError(internalError, method + " cannot be served now: no thread can be started: " +
                                     sys::SystemError(rc));
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  placeFree_.notify_all();
}

// Arming after letting go, under one hold of mu_: a follower woken by input
// that is already there finds the reading free to take. A follower started
// here counts as idle only once it waits, but it cannot end while the
// reading is released and it is the last idle thread (waitIdle).
bool taskPool::releaseReading() {
  if (!handOverPossible_) return false;
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = idle_ > queue_.size();
    if (idle) {
      reading_ = reading::released;
      setInputEvents(EPOLLIN | EPOLLONESHOT);
    }
  }
  if (idle) return true;
  std::optional<task> none;
  if (startThread(none) != 0) return false;
  std::lock_guard lock(mu_);
  reading_ = reading::released;
  setInputEvents(EPOLLIN | EPOLLONESHOT);
  return true;
}

// Disarming and taking back under one hold of mu_, as every task run here
// pays for it. A follower already woken by the input finds the reading held
// and waits again.
bool taskPool::reclaimReading() {
  std::lock_guard lock(mu_);
  if (reading_ != reading::released) return false;
  setInputEvents(EPOLLONESHOT);
  reading_ = reading::held;
  return true;
}

void taskPool::endReading() {
  {
    std::lock_guard lock(mu_);
    setInputEvents(EPOLLONESHOT);
    reading_ = reading::ended;
  }
  ended_.notify_all();
}

// The input stays in the idle threads' wait; armed, it wakes one of them once
// (EPOLLONESHOT). Disarmed, only a hang-up can, and only once. Not once the
// input has ended: the caller may close it then.
void taskPool::setInputEvents(std::uint32_t events) {
  if (!handOverPossible_ || reading_ == reading::ended) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = input_;
  epoll_ctl(wait_, EPOLL_CTL_MOD, input_, &ev);
}

int taskPool::startThread(std::optional<task>& first) {
  auto start = std::make_unique<threadStart>(threadStart{shared_from_this(), std::move(first)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    static_cast<void>(start.release());  // now owned by the thread
  } else {
    first = std::move(start->first);
  }
  return rc;
}

void* taskPool::threadMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  const std::shared_ptr<taskPool> pool = std::move(start->pool);
  pool->serve(std::move(start->first));
  return nullptr;
}

void taskPool::serve(std::optional<task> first) {
  poolOfThisThread = this;
  std::optional<task> job = std::move(first);
  for (;;) {
    if (job) {
      run(std::move(*job));
      job.reset();
      if (!pooled_) break;
    }
    const woken w = waitIdle(job);
    if (w == woken::end) break;
    if (w == woken::reading) {
      while (std::optional<task> t = lead(role::pool)) {
        if (!runHere(std::move(*t))) break;
      }
    }
  }
  poolOfThisThread = nullptr;
}

taskPool::woken taskPool::waitIdle(std::optional<task>& job) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ && queue_.empty()) return woken::end;
      ++idle_;
    }
    epoll_event ev{};
    const int n = epoll_wait(wait_, &ev, 1, idleMillis);
    std::unique_lock lock(mu_);
    --idle_;
    if (n < 0 && errno != EINTR) return woken::end;
    if (n <= 0) {
      // Idle too long: the thread ends, unless it is the last one that would
      // take up the released reading.
      if (n == 0 && !(reading_ == reading::released && idle_ == 0)) return woken::end;
      continue;
    }
    if (ev.data.fd == input_) {
      if (reading_ != reading::released) continue;  // taken back, or ended
      reading_ = reading::held;
      return woken::reading;
    }
    if (ev.data.fd == jobs_) {
      std::uint64_t token;
      if (::read(jobs_, &token, sizeof token) != sizeof token) continue;  // taken by another
    } else if (queue_.empty()) {  // closing, nothing left to do
      return woken::end;
    }
    job.emplace(std::move(queue_.front()));
    queue_.pop_front();
    // Taking a task may have left the released reading without a follower.
    const bool needFollower = reading_ == reading::released && idle_ <= queue_.size();
    lock.unlock();
    if (needFollower) {
      std::optional<task> none;
      startThread(none);
    }
    return woken::job;
  }
}

void taskPool::run(task t) {
  try {
    t.work(std::move(t.reply));
  } catch (...) {
    // The work has failed; its reply handle, dropped on the way out, has
    // answered for it.
  }
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  placeFree_.notify_all();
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
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Never read: every idle thread's wait sees it.
  const std::uint64_t one = 1;
  if (closing_ >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(closing_, &one, sizeof one);
  }
}

void taskPool::Begin() {
  if (poolOfThisThread != this) return;
  {
    std::lock_guard lock(mu_);
    --running_;
    ++lent_;
  }
  placeFree_.notify_all();
}

void taskPool::End() {
  if (poolOfThisThread != this) return;
  std::lock_guard lock(mu_);
  ++running_;
  --lent_;
}

}  // namespace stdio
