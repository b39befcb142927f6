// The program's split-DNS mode: the adapter's loop on a thread of its own,
// ended by SIGTERM or SIGINT.
#include <signal.h>

#include <string>
#include <system_error>
#include <thread>

#include "splitdns.h"
#include "stdio/sys/budget.h"
#include "stdio/sys/files.h"

namespace zelvoclient {

int RunSplitDNS() {
  stdio::sys::ProcessBudget().SetLimit(adapterBudget);
  // Blocked here before the adapter's thread starts, so that thread inherits
  // the mask and only the wait below ever takes the signals. They stay
  // blocked while the process ends: a second one cannot end it another way.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // The adapter lives as long as the process, since its thread is never
  // joined: a stop does not wait for a step, or for a node that is slow to
  // answer, to end.
  auto* adapter = new Adapter(NewAdapter());
  try {
    std::thread([adapter] {
      adapter->Run([](Clock::time_point until) {
        std::this_thread::sleep_until(until);
        return true;
      });
    }).detach();
  } catch (const std::system_error& e) {
    adapter->Log(Priority::warning, "the adapter cannot start its thread: " +
                                        stdio::sys::SystemError(e.code().value()));
    return 1;
  }

  int signal = 0;
  while (::sigwait(&stops, &signal) != 0) {
  }
  return 0;
}

}  // namespace zelvoclient
