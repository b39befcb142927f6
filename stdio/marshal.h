// The wire's JSON writer (Marshal) in the form a tool result needs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace stdio {

// Appends Marshal(value) as a JSON string, byte for byte as
// wiretext::AppendQuoted(out, Marshal(value)) appends it, in one pass.
void AppendMarshalledQuoted(std::string& out, const nlohmann::ordered_json& value);

}  // namespace stdio
