#include "stdio/task.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "stdio/sys/budget.h"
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
  bool standby = false;
};

taskPool::taskPool(std::size_t limit, sys::MemoryBudget* unwritten)
    : limit_(limit),
      unwritten_(unwritten),
      unwrittenShare_(sys::ProcessBudget().Limit() / 2),
      wait_(epoll_create1(EPOLL_CLOEXEC)),
      closing_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

taskPool::~taskPool() {
  closeIfOpen(wait_);
  closeIfOpen(closing_);
}

void taskPool::Serve(int input, readLoop read) {
  input_ = input;
  read_ = std::move(read);
  // An input that epoll cannot wait for (a regular file) is never handed
  // over. It joins the standby's wait disarmed.
  handOverPossible_ = wait_ >= 0 && closing_ >= 0 && watch(wait_, closing_, EPOLLIN) &&
                      watch(wait_, input_, EPOLLONESHOT);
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
  std::lock_guard lock(mu_);
  endTask();
  return here.reading;
}

void taskPool::takePlace() {
  if (unwritten_ != nullptr) unwritten_->WaitUntilAtMost(unwrittenShare_);
  std::unique_lock lock(mu_);
  placeFree_.wait(lock, [&] { return running_ < limit_; });
  ++running_;
}

void taskPool::Start(task t) {
  takePlace();
  dispatch(std::move(t));
}

// A job wakes one follower, meant for it: no other thread wakes for it.
void taskPool::dispatch(task t) {
  {
    std::unique_lock lock(mu_);
    if (followers_ > 0) {
      --followers_;
      queue_.push_back(std::move(t));
      lock.unlock();
      work_.notify_one();
      return;
    }
  }
  std::optional<task> first(std::move(t));
  const int rc = startThread(first, false);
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

// Arming after letting go, under one hold of mu_: a standby woken by input
// that is already there finds the reading free to take. A standby promoted or
// started here stands by from then on, even before it waits: it arms nothing
// and its first wait sees the input.
bool taskPool::releaseReading() {
  if (!handOverPossible_) return false;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (!standby_ && followers_ > 0) {
      --followers_;
      promotion_ = true;
      standby_ = true;
      work_.notify_one();
    } else if (!standby_) {
      start = true;
      standby_ = true;
    }
    if (!start) {
      reading_ = reading::released;
      setInputEvents(EPOLLIN | EPOLLONESHOT);
      return true;
    }
  }
  std::optional<task> none;
  const bool started = startThread(none, true) == 0;
  std::lock_guard lock(mu_);
  if (!started) {
    standby_ = false;
    return false;
  }
  reading_ = reading::released;
  setInputEvents(EPOLLIN | EPOLLONESHOT);
  return true;
}

// Disarming and taking back under one hold of mu_, as every task run here
// pays for it. A standby already woken by the input finds the reading held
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

// The input stays in the standby's wait; armed, it wakes the standby once
// (EPOLLONESHOT). Disarmed, only a hang-up can, and only once. Not once the
// input has ended: the caller may close it then.
void taskPool::setInputEvents(std::uint32_t events) {
  if (!handOverPossible_ || reading_ == reading::ended) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = input_;
  epoll_ctl(wait_, EPOLL_CTL_MOD, input_, &ev);
}

int taskPool::startThread(std::optional<task>& first, bool standby) {
  std::call_once(firstThread_, [&] {
    if (beforeFirstThread_) beforeFirstThread_();
  });
  auto start =
      std::make_unique<threadStart>(threadStart{shared_from_this(), std::move(first), standby});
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
  pool->serve(std::move(start->first), start->standby);
  return nullptr;
}

void taskPool::serve(std::optional<task> first, bool standby) {
  poolOfThisThread = this;
  std::optional<task> job = std::move(first);
  for (;;) {
    const bool ran = job.has_value();
    if (ran) {
      run(std::move(*job));
      job.reset();
    }
    const woken w = standby ? standBy() : waitIdle(job, ran);
    standby = false;
    if (w == woken::end) break;
    if (w == woken::reading) {
      while (std::optional<task> t = lead(role::pool)) {
        if (!runHere(std::move(*t))) break;
      }
    }
  }
  poolOfThisThread = nullptr;
}

taskPool::woken taskPool::waitIdle(std::optional<task>& job, bool ranTask) {
  std::unique_lock lock(mu_);
  // Ended and idle in one hold of mu_: the leader that the freed place lets
  // go on finds this thread idle, and starts no other.
  if (ranTask) endTask();
  if (!standby_ && handOverPossible_ && reading_ != reading::ended && !closed_) {
    standby_ = true;
    lock.unlock();
    return standBy();
  }
  ++followers_;
  const bool woke =
      work_.wait_for(lock, idleLife, [&] { return !queue_.empty() || promotion_ || closed_; });
  if (!queue_.empty()) {  // a job is there, whether meant for this thread or not
    job.emplace(std::move(queue_.front()));
    queue_.pop_front();
    return woken::job;
  }
  if (woke && promotion_) {
    promotion_ = false;
    lock.unlock();
    return standBy();
  }
  // Idle too long, or the pool has closed.
  --followers_;
  return woken::end;
}

// The standby alone waits on the input (armed only while the reading is
// released), and on closing_.
taskPool::woken taskPool::standBy() {
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(wait_, &ev, 1, idleMillis);
    std::lock_guard lock(mu_);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && ev.data.fd == input_) {
      if (reading_ != reading::released) continue;  // taken back, or ended
      reading_ = reading::held;
      standby_ = false;
      return woken::reading;
    }
    // Idle too long, the pool closing, or a failed wait: the thread ends,
    // unless the released reading awaits it.
    if (n == 0 && reading_ == reading::released) continue;
    standby_ = false;
    return woken::end;
  }
}

void taskPool::run(task t) {
  try {
    t.work(std::move(t.reply));
  } catch (...) {
    // The work has failed; its reply handle, dropped on the way out, has
    // answered for it.
  }
}

// Notified under mu_, so that what the caller does next under the same hold
// is done before the leader, waiting for the place, goes on.
void taskPool::endTask() {
  --running_;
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
  work_.notify_all();
  // Never read: the standby's every wait sees it.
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
