// Decoding of input lines and of the params of the served methods.
//
// The rules are those of a lenient struct decoder: member names match field
// names without regard to letter case, unknown members are ignored, the last
// of duplicate members wins, null leaves a text field as it was, invalid
// UTF-8 in strings reads as U+FFFD, and a member of the wrong kind is a
// decoding failure that leaves its field as it was while the other members
// are still decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "stdio/channel.h"
#include "stdio/toolserver.h"

namespace stdio {

// One input line as a message; none when the line does not decode (not
// JSON, not an object or null, or a member of the wrong kind).
std::optional<message> decodeMessage(std::string_view line);

// The params of "tools/call". A decoding failure is not reported: the call
// goes on with what was decoded.
struct callParams {
  std::string name;
  std::string arguments;  // the raw object; empty when absent, null or of the wrong kind
};
callParams decodeCallParams(std::string_view params);

// The envelope of "mesh/event"; none when the params do not decode or carry
// no envelope.
std::optional<Envelope> decodeEventParams(std::string_view params);

// The params of "mesh/state"; decoding failures are not reported.
struct stateParams {
  std::string watch;
  std::optional<StateChange> change;
};
stateParams decodeStateParams(std::string_view params);

}  // namespace stdio
