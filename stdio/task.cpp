#include "stdio/task.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace stdio {
namespace {

struct taskStart {
  std::shared_ptr<channel> c;
  std::function<void()> work;
};

void* runTask(void* arg) {
  std::unique_ptr<taskStart> start(static_cast<taskStart*>(arg));
  start->work();
  --start->c->running;
  start->c->running.notify_all();
  return nullptr;
}

}  // namespace

void startTask(const std::shared_ptr<channel>& c, std::string_view id, std::string_view method,
               std::function<void()> work) {
  ++c->running;
  auto start = std::make_unique<taskStart>(taskStart{c, std::move(work)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runTask, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    --c->running;
    replyError(*c, id, taskNotStarted,
               std::string(method) +
                   " cannot be served now: no thread can be started: " + std::strerror(rc));
    return;
  }
  static_cast<void>(start.release());  // now owned by the thread
}

}  // namespace stdio
