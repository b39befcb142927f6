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

// The pool whose task the calling thread runs, if any.
thread_local taskPool* currentPool = nullptr;

// A task that runs on the thread that read it, until it answers.
struct runHere {
  bool answered = false;  // and the reading was reclaimed then
  bool reading = false;   // this thread holds the reading again
};
thread_local runHere* currentRunHere = nullptr;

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

void taskPool::Read(int input, readLoop read) {
  input_ = input;
  read_ = std::move(read);
  // An input that epoll cannot wait for (a regular file) is never handed
  // over. It joins the idle threads' wait disarmed.
  handOverPossible_ = pooled_ && watch(wait_, input_, EPOLLONESHOT);
  reading_.store(true);
  if (read_(readerKind::caller).reason == readStop::why::ended) {
    endReading();
    return;
  }
  // Handed over: a pool thread reads from now on, until the input ends.
  handOver();
  std::unique_lock lock(mu_);
  callerWake_.wait(lock, [&] { return inputEnded_; });
}

void taskPool::TakePlace() {
  std::unique_lock lock(mu_);
  placeFree_.wait(lock, [&] { return running_ < limit_; });
  ++running_;
}

void taskPool::Dispatch(task t) {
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

bool taskPool::ReadyToHandOver() {
  if (!handOverPossible_) return false;
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = idle_ > queue_.size();
    // Set before the idle thread could decide to end: the last one stays.
    if (idle) standbyNeeded_ = true;
  }
  if (idle) return true;
  std::optional<task> none;
  if (startThread(none) != 0) return false;
  std::lock_guard lock(mu_);
  standbyNeeded_ = true;
  return true;
}

// Arming after letting go: an idle thread woken by input that is already
// there finds the reading free to take.
void taskPool::handOver() {
  reading_.store(false, std::memory_order_release);
  std::lock_guard lock(mu_);
  armInput();
}

// Letting go for a task run here: the input is armed at once, so that a
// request sent while the task runs is read by the idle thread that stands
// ready, without waiting for the task.
void taskPool::releaseReading() { handOver(); }

void taskPool::armInput() {
  setInputEvents(EPOLLIN | EPOLLONESHOT);
  inputArmed_ = !inputEnded_;
}

// The input stays in the idle threads' wait; armed, it wakes one of them once
// (EPOLLONESHOT). Disarmed, only a hang-up can, and only once. Called under
// mu_, and not once the input has ended: the caller may close it then.
void taskPool::setInputEvents(std::uint32_t events) {
  if (inputEnded_) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = input_;
  epoll_ctl(wait_, EPOLL_CTL_MOD, input_, &ev);
}

bool taskPool::takeReading() {
  bool nobody = false;
  if (!reading_.compare_exchange_strong(nobody, true, std::memory_order_acquire)) return false;
  if (!inputEnded_) return true;
  reading_.store(false, std::memory_order_release);
  return false;
}

void taskPool::endReading() {
  {
    std::lock_guard lock(mu_);
    if (handOverPossible_) setInputEvents(EPOLLONESHOT);
    standbyNeeded_ = false;
    inputArmed_ = false;
    inputEnded_ = true;
  }
  callerWake_.notify_all();
  reading_.store(false, std::memory_order_release);
}

void taskPool::readOnPool() {
  for (;;) {
    readStop stop = read_(readerKind::pool);
    if (stop.reason == readStop::why::ended) {
      endReading();
      return;
    }
    // runHere, with an idle thread ready to take up the reading.
    releaseReading();
    runHere here;
    currentRunHere = &here;
    run(std::move(*stop.here));
    currentRunHere = nullptr;
    if (!here.answered) here.reading = reclaimReading();
    if (!here.reading) return;
  }
}

void taskPool::Answering() {
  runHere* here = currentRunHere;
  if (here == nullptr || here->answered) return;
  here->answered = true;
  here->reading = currentPool->reclaimReading();
}

// The thread of a task that ran here disarms the input if no idle thread has
// taken it up, and takes the reading, or finds it taken: so the input is
// never left unread. One hold of mu_ for both, as every call that ran here
// pays for it.
bool taskPool::reclaimReading() {
  std::lock_guard lock(mu_);
  standbyNeeded_ = false;
  if (inputArmed_) {
    setInputEvents(EPOLLONESHOT);
    inputArmed_ = false;
  }
  return takeReading();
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
  currentPool = this;
  std::optional<task> job = std::move(first);
  for (;;) {
    if (job) {
      run(std::move(*job));
      job.reset();
      if (!pooled_) break;
    }
    const woken w = waitIdle(job);
    if (w == woken::end) break;
    if (w == woken::reading) readOnPool();
  }
  currentPool = nullptr;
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
      // take up the reading.
      if (n == 0 && !(standbyNeeded_ && idle_ == 0)) return woken::end;
      continue;
    }
    if (ev.data.fd == input_) {
      inputArmed_ = false;  // it wakes once
      if (takeReading()) return woken::reading;
      continue;
    }
    if (ev.data.fd == jobs_) {
      std::uint64_t token;
      if (::read(jobs_, &token, sizeof token) != sizeof token) continue;  // taken by another
    } else if (queue_.empty()) {  // closing, nothing left to do
      return woken::end;
    }
    job.emplace(std::move(queue_.front()));
    queue_.pop_front();
    // Taking a task may have left the input without a thread to wake.
    const bool needWaiter = standbyNeeded_ && idle_ <= queue_.size();
    lock.unlock();
    if (needWaiter) {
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

taskPool::awaitingHost::awaitingHost() : pool_(currentPool) {
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mu_);
    --pool_->running_;
    ++pool_->lent_;
  }
  pool_->placeFree_.notify_all();
}

taskPool::awaitingHost::~awaitingHost() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mu_);
  ++pool_->running_;
  --pool_->lent_;
}

void startTask(channel& c, replyHandle reply, taskWork work) {
  c.tasks->TakePlace();
  c.tasks->Dispatch(task{std::move(reply), std::move(work)});
}

}  // namespace stdio
