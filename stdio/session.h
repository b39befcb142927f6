// The tool-serving session with its settings; ServeOn uses the defaults, and
// tests set smaller ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "stdio/task.h"
#include "stdio/toolserver.h"

namespace stdio {

struct serveSettings {
  // Tasks that run at once before the read loop waits for one to end.
  std::size_t taskLimit = taskPool::defaultLimit;
  // How long the end of input waits for the tasks still running: just above
  // the longest that any of them may take, a tool call's or a state watch's.
  std::chrono::seconds endWait = std::max(callBound, stateTimeout) + std::chrono::seconds(5);
};

Error serveOn(std::string_view name, const std::vector<Tool>& tools, int in, int out,
              const serveSettings& settings);

// The task pool of the session started last, for tests and the fuzz target;
// none before the first, or once that session and its tasks are gone.
std::shared_ptr<taskPool> currentTasks();

// Waits until no task of the session started last runs.
void waitForTasks();

}  // namespace stdio
