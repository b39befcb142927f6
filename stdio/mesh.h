// The mesh's own requests in the read loop: "mesh/event" and "mesh/state".
#pragma once

#include <memory>
#include <string_view>

#include "stdio/channel.h"

namespace stdio {

// Both reply -32602 from the read loop when the params are unusable, and
// otherwise run the handlers in a task of their own, which replies.
void handleEvent(const std::shared_ptr<channel>& c, std::string_view id, std::string_view params);
void handleState(const std::shared_ptr<channel>& c, std::string_view id, std::string_view params);

}  // namespace stdio
