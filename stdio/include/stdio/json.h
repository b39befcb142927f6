// Reading JSON that comes from outside the program (a node's replies, a
// command's listings, a call's arguments) into records: one lenient parse,
// one field mapper in the manner of clangd's fromJSON and ObjectMapper, and
// one reader of an object whose members are handed on unread.
//
// A record's reader sits beside the record:
//
//   bool from_json(const nlohmann::json& j, Route& r, stdio::JSONPath& path) {
//     stdio::ObjectMapper o(j, path);
//     return o && o.map("link", r.link) && o.map("servers", r.servers);
//   }
//
// Every member is optional: one that is absent or null leaves its field as it
// was, and null in a list reads as an empty element. A member of the wrong
// kind fails the reading, and the path keeps the first such error in the
// operator's words.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stdio/error.h"

namespace stdio {

// The JSON value of text, read as leniently as the tool channel reads its
// input: a byte of invalid UTF-8 in a string, and a lone surrogate escape,
// read as U+FFFD; a number beyond the range of a double reads as null;
// nesting deeper than 10000 is refused. None when text is not one JSON value.
// The text is checked and the tree built in one pass.
std::optional<nlohmann::json> ParseLenient(std::string_view text);

// Where a record being read stands ("entry 2 of ip's route listing"), for
// the texts of its errors, and the first error met while reading it. The
// readers of the records inside it take the same path, so that an error
// names the outermost record.
class JSONPath {
 public:
  explicit JSONPath(std::string where) : where_(std::move(where)) {}

  // Keeps, unless an error is kept already, the error that the member key is
  // not of the kind it should be: "\"dev\" of entry 2 of ip's route listing
  // is not a text".
  void WrongKind(std::string_view key, std::string_view kind);

  const Error& err() const { return err_; }

 private:
  std::string where_;
  Error err_;
};

// The field readers of ObjectMapper, one for each kind of field: each reads
// the value of the member key (never null) into into, or keeps on path the
// error that it is of the wrong kind and returns false.
bool fromJSON(const nlohmann::json& value, std::string& into, std::string_view key, JSONPath& path);
bool fromJSON(const nlohmann::json& value, std::int64_t& into, std::string_view key,
              JSONPath& path);
bool fromJSON(const nlohmann::json& value, std::vector<std::string>& into, std::string_view key,
              JSONPath& path);
// A list of records, each read by the from_json beside its record.
template <class Record>
bool fromJSON(const nlohmann::json& value, std::vector<Record>& into, std::string_view key,
              JSONPath& path);

// Reads the members of one JSON object into the fields of a record. A member
// matches a field as on the tool channel: by its exact name, else by its name
// without regard to letter case.
class ObjectMapper {
 public:
  ObjectMapper(const nlohmann::json& value, JSONPath& path) : value_(value), path_(path) {}

  // Whether the value is an object, which the fields can be read from.
  explicit operator bool() const { return value_.is_object(); }

  // Reads the member field into into; false when it is of the wrong kind.
  template <class Field>
  bool map(std::string_view field, Field& into) {
    const nlohmann::json* member = find(field);
    return member == nullptr || fromJSON(*member, into, field, path_);
  }

 private:
  // The member that matches field; none when it is absent or null.
  const nlohmann::json* find(std::string_view field) const;

  const nlohmann::json& value_;
  JSONPath& path_;
};

template <class Record>
bool fromJSON(const nlohmann::json& value, std::vector<Record>& into, std::string_view key,
              JSONPath& path) {
  if (!value.is_array()) {
    path.WrongKind(key, "a list");
    return false;
  }
  std::vector<Record> records(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    if (!value[i].is_object()) {
      path.WrongKind(key, "a list of objects");
      return false;
    }
    if (!from_json(value[i], records[i], path)) return false;
  }
  into = std::move(records);
  return true;
}

// One JSON object from outside read in one checking pass without a tree, for
// a record that hands members on unread, as raw JSON text: a verb's result
// that its caller reads, as the read loop hands on a call's params.
class RawObject {
 public:
  // Views text, which must outlive it.
  explicit RawObject(std::string_view text);

  // Whether text is one JSON value, and whether that value is an object.
  bool IsJSON() const { return json_; }
  bool IsObject() const { return object_; }

  // The raw text of the member field's value, as the read loop finds a
  // member: the last one whose name matches without regard to letter case.
  // None when there is no such member.
  std::optional<std::string_view> Member(std::string_view field) const;

 private:
  std::vector<std::pair<std::string_view, std::string_view>> members_;  // quoted name, raw value
  bool json_ = false;
  bool object_ = false;
};

}  // namespace stdio
