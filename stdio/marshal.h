// The wire's JSON writer (Marshal) in the form a tool result needs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace stdio {

// Room for a small answer from the start, so that it is written without the
// buffer growing under it several times.
inline constexpr std::size_t smallAnswer = 256;

// Appends Marshal(value) as a JSON string, byte for byte as
// wiretext::AppendQuoted(out, Marshal(value)) appends it, in one pass.
void AppendMarshalledQuoted(std::string& out, const nlohmann::ordered_json& value);

}  // namespace stdio
