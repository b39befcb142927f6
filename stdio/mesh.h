// The mesh's own requests in the read loop: "mesh/event" and "mesh/state".
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "stdio/channel.h"
#include "stdio/task.h"

namespace stdio {

// Both reply -32602 from the read loop when the params are unusable, and
// otherwise give the task that runs the handlers and replies.
std::optional<task> handleEvent(const std::shared_ptr<channel>& c, std::string_view id,
                                std::string_view params);
std::optional<task> handleState(const std::shared_ptr<channel>& c, std::string_view id,
                                std::string_view params);

}  // namespace stdio
