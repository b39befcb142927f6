// The program's split-DNS mode: the adapter's loop, ended by SIGTERM or SIGINT.
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "modules/zelvoclient/cmd/zelvoclient-tools/splitdns.h"

namespace zelvoclient {
namespace {

// Waits for SIGTERM or SIGINT while they are blocked, so that one that comes
// during a step stays pending and ends the next wait at once.
bool waitForTickOrSignal(const sigset_t& stops, Clock::time_point until) {
  for (;;) {
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    if (::sigtimedwait(&stops, nullptr, &timeout) >= 0) return false;
    if (errno == EAGAIN) return true;
  }
}

}  // namespace

int RunSplitDNS() {
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  Adapter adapter = NewAdapter();
  adapter.Run([&](Clock::time_point until) { return waitForTickOrSignal(stops, until); });

  // A second stop signal may be pending still; take it before unblocking, or
  // its default action would end the process with another status than 0.
  const timespec now{0, 0};
  while (::sigtimedwait(&stops, nullptr, &now) >= 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

}  // namespace zelvoclient
