// Tasks: each tool call, event and state change runs on a thread of its own
// that nobody joins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "stdio/channel.h"

namespace stdio {

// Runs work, which replies to the request with the raw id, on a new detached
// thread, counted in c->running while it runs; the thread keeps the channel
// alive. When no thread can be started the request is answered with an
// error reply instead.
void startTask(const std::shared_ptr<channel>& c, std::string_view id, std::string_view method,
               std::function<void()> work);

}  // namespace stdio
