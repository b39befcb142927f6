#include "stdio/json.h"

#include <limits>

#include "stdio/jsonread.h"

namespace stdio {

std::optional<nlohmann::json> ParseLenient(std::string_view text) { return jsonread::Parse(text); }

void JSONPath::WrongKind(std::string_view key, std::string_view kind) {
  if (err_) return;
  err_ = Error::New("\"" + std::string(key) + "\" of " + where_ + " is not " + std::string(kind));
}

bool fromJSON(const nlohmann::json& value, std::string& into, std::string_view key,
              JSONPath& path) {
  if (!value.is_string()) {
    path.WrongKind(key, "a text");
    return false;
  }
  into = value.get<std::string>();
  return true;
}

bool fromJSON(const nlohmann::json& value, std::int64_t& into, std::string_view key,
              JSONPath& path) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      into = static_cast<std::int64_t>(n);
      return true;
    }
  } else if (value.is_number_integer()) {
    into = value.get<std::int64_t>();
    return true;
  }
  path.WrongKind(key, "an integer");
  return false;
}

bool fromJSON(const nlohmann::json& value, std::vector<std::string>& into, std::string_view key,
              JSONPath& path) {
  if (!value.is_array()) {
    path.WrongKind(key, "a list");
    return false;
  }
  std::vector<std::string> texts(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    if (!value[i].is_string()) {
      path.WrongKind(key, "a list of texts");
      return false;
    }
    texts[i] = value[i].get<std::string>();
  }
  into = std::move(texts);
  return true;
}

const nlohmann::json* ObjectMapper::find(std::string_view field) const {
  if (!value_.is_object()) return nullptr;
  const nlohmann::json* match = nullptr;
  if (const auto exact = value_.find(field); exact != value_.end()) {
    match = &*exact;
  } else {
    for (const auto& [name, member] : value_.items()) {
      if (jsonread::FoldedEquals(name, field)) {
        match = &member;
        break;
      }
    }
  }
  return match && !match->is_null() ? match : nullptr;
}

RawObject::RawObject(std::string_view text) {
  jsonread::CheckedMembers members(text);
  std::string_view name, value;
  while (members.Next(name, value)) members_.emplace_back(name, value);
  object_ = members.Valid();
  json_ = object_ || jsonread::Valid(text);
  if (!object_) members_.clear();
}

std::optional<std::string_view> RawObject::Member(std::string_view field) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (jsonread::NameMatches(it->first, field)) return it->second;
  }
  return std::nullopt;
}

}  // namespace stdio
