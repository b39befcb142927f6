/*
 * Reads typed values straight from raw JSON text through the jsonread scanner; only ParseLenient
 * builds a tree. eachMatch and Member walk an object and pass on the raw text of matching members,
 * and the fromJSON overloads convert such text, reporting a mismatch to the JSONPath they are
 * given. The walks and conversions expect text already known to be valid, so RawObject checks its
 * text on construction, before Member walks it.
 */
#include "stdio/json.h"

#include <charconv>

#include "stdio/jsonread.h"

namespace stdio {

bool IsJSON(std::string_view text) { return jsonread::Valid(text); }

JSONKind JSONKindOf(std::string_view value) {
  switch (jsonread::KindOf(value)) {
    case jsonread::Kind::Null:
      return JSONKind::Null;
    case jsonread::Kind::Bool:
      return JSONKind::Bool;
    case jsonread::Kind::Number:
      return JSONKind::Number;
    case jsonread::Kind::String:
      return JSONKind::String;
    case jsonread::Kind::Array:
      return JSONKind::Array;
    case jsonread::Kind::Object:
      break;
  }
  return JSONKind::Object;
}

bool RawElements::Next(std::string_view& element) {
  return jsonread::NextElement(array_, pos_, element);
}

std::optional<nlohmann::json> ParseLenient(std::string_view text) { return jsonread::Parse(text); }

void JSONPath::WrongKind(std::string_view key, std::string_view kind) {
  // The first mismatch is kept; later ones do not overwrite it.
  if (err_) return;
  err_ = Error::New("\"" + std::string(key) + "\" of " + where_ + " is not " + std::string(kind));
}

bool fromJSON(std::string_view value, std::string& into, std::string_view key, JSONPath& path) {
  if (JSONKindOf(value) != JSONKind::String) {
    path.WrongKind(key, "a text");
    return false;
  }
  jsonread::UnquoteInto(into, value);
  return true;
}

bool fromJSON(std::string_view value, std::int64_t& into, std::string_view key, JSONPath& path) {
  // An integer is written without a fraction or an exponent, and fits.
  std::int64_t n = 0;
  const char* end = value.data() + value.size();
  if (JSONKindOf(value) == JSONKind::Number) {
    const auto [stop, ec] = std::from_chars(value.data(), end, n);
    // Both tests matter: "12.0" parses as 12 but stops at the point, and 9223372036854775808 is
    // consumed whole but is out of range.
    if (ec == std::errc() && stop == end) {
      into = n;
      return true;
    }
  }
  path.WrongKind(key, "an integer");
  return false;
}

bool fromJSON(std::string_view value, std::vector<std::string>& into, std::string_view key,
              JSONPath& path) {
  if (JSONKindOf(value) != JSONKind::Array) {
    path.WrongKind(key, "a list");
    return false;
  }
  // Filled aside, so that a wrong element halfway leaves into as it was.
  std::vector<std::string> texts;
  RawElements elements(value);
  for (std::string_view element; elements.Next(element);) {
    const JSONKind kind = JSONKindOf(element);
    if (kind != JSONKind::Null && kind != JSONKind::String) {
      path.WrongKind(key, "a list of texts");
      return false;
    }
    // A null element still takes its place in the list, as an empty text.
    std::string& text = texts.emplace_back();
    if (kind == JSONKind::String) jsonread::UnquoteInto(text, element);
  }
  into = std::move(texts);
  return true;
}

// Calls read for each non-null match in text order, duplicates included, until one returns false.
// A value that is not an object has no matches and counts as success.
bool ObjectMapper::eachMatch(std::string_view field, void* reader,
                             bool (*read)(void* reader, std::string_view member)) const {
  if (JSONKindOf(value_) != JSONKind::Object) return true;
  jsonread::Members members(value_);
  for (std::string_view name, member; members.Next(name, member);) {
    if (!jsonread::NameMatches(name, field) || JSONKindOf(member) == JSONKind::Null) continue;
    if (!read(reader, member)) return false;
  }
  return true;
}

RawObject::RawObject(std::string_view text) : text_(text) {
  jsonread::CheckedMembers members(text);
  std::string_view name, value;
  // The members are dropped here: Valid can be true only once Next has run to the end.
  while (members.Next(name, value)) {
  }
  object_ = members.Valid();
  json_ = object_ || jsonread::Valid(text);
}

std::optional<std::string_view> RawObject::Member(std::string_view field) const {
  if (!object_) return std::nullopt;
  std::optional<std::string_view> found;
  jsonread::Members members(text_);
  for (std::string_view name, value; members.Next(name, value);) {
    // No early exit, so the last of duplicate names wins; unlike in eachMatch, a null counts as
    // found.
    if (jsonread::NameMatches(name, field)) found = value;
  }
  return found;
}

}  // namespace stdio
