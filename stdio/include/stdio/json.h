// Reading JSON that comes from outside the program (a node's replies, a
// command's listings, a call's arguments) into records: one lenient parse,
// one field mapper in the manner of clangd's fromJSON and ObjectMapper, and
// one reader of an object whose members are handed on unread.
//
// A record's reader sits beside the record:
//
//   bool from_json(std::string_view j, Route& r, stdio::JSONPath& path) {
//     stdio::ObjectMapper o(j, path);
//     return o && o.map("link", r.link) && o.map("servers", r.servers);
//   }
//
// The mapper reads the raw text of a value that was checked once (IsJSON),
// without building a tree: a list is read element by element, each checked
// before the next is looked at, so a bad element is reported before memory
// grows with the count of those after it, and a list that reads costs its
// records, not a tree of every value in it.
//
// Every member is optional: one that is absent or null leaves its field as it
// was, and null in a list reads as an empty element. A member of the wrong
// kind fails the reading, and the path keeps the first such error in the
// operator's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stdio/error.h"

namespace stdio {

// Whether text is one JSON value, with white space around it allowed, read
// as leniently as the tool channel reads its input (below). One pass, and no
// memory that grows with the text.
bool IsJSON(std::string_view text);

// The kind of a value taken from text that IsJSON accepted.
enum class JSONKind { Null, Bool, Number, String, Array, Object };
JSONKind JSONKindOf(std::string_view value);

// The elements of an array taken from text that IsJSON accepted, one at a
// time, each as its raw text; it views array, which must outlive it.
class RawElements {
 public:
  explicit RawElements(std::string_view array) : array_(array) {}
  // The next element; false after the last.
  bool Next(std::string_view& element);

 private:
  std::string_view array_;
  std::size_t pos_ = 0;
};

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
// value, the raw text of the member key (never null), into into, or keeps on
// path the error that it is of the wrong kind and returns false.
bool fromJSON(std::string_view value, std::string& into, std::string_view key, JSONPath& path);
bool fromJSON(std::string_view value, std::int64_t& into, std::string_view key, JSONPath& path);
bool fromJSON(std::string_view value, std::vector<std::string>& into, std::string_view key,
              JSONPath& path);
// A list of records, each read by the from_json beside its record.
template <class Record>
bool fromJSON(std::string_view value, std::vector<Record>& into, std::string_view key,
              JSONPath& path);

// Reads the members of one JSON object into the fields of a record. A member
// matches a field as on the tool channel, by the one match of member names
// that every reader of the wire uses: without regard to letter case, each
// member in its order, so that the last one of a name wins ({"dev":"a",
// "DEV":"b"} reads "b"), and null leaves the field as it was.
class ObjectMapper {
 public:
  // value is the raw text of a value that IsJSON accepted; it must outlive
  // the mapper.
  ObjectMapper(std::string_view value, JSONPath& path) : value_(value), path_(path) {}

  // Whether the value is an object, which the fields can be read from.
  explicit operator bool() const { return JSONKindOf(value_) == JSONKind::Object; }

  // Reads the members that match field into into; false when one is of the
  // wrong kind.
  template <class Field>
  bool map(std::string_view field, Field& into) {
    auto read = [&](std::string_view member) { return fromJSON(member, into, field, path_); };
    return eachMatch(field, &read, [](void* reader, std::string_view member) {
      return (*static_cast<decltype(read)*>(reader))(member);
    });
  }

 private:
  // Calls read(reader, member) for each member that matches field and is not
  // null, in order, until one returns false.
  bool eachMatch(std::string_view field, void* reader,
                 bool (*read)(void* reader, std::string_view member)) const;

  std::string_view value_;
  JSONPath& path_;
};

template <class Record>
bool fromJSON(std::string_view value, std::vector<Record>& into, std::string_view key,
              JSONPath& path) {
  if (JSONKindOf(value) != JSONKind::Array) {
    path.WrongKind(key, "a list");
    return false;
  }
  std::vector<Record> records;
  RawElements elements(value);
  for (std::string_view element; elements.Next(element);) {
    const JSONKind kind = JSONKindOf(element);
    if (kind != JSONKind::Null && kind != JSONKind::Object) {
      path.WrongKind(key, "a list of objects");
      return false;
    }
    Record& record = records.emplace_back();
    if (kind == JSONKind::Object && !from_json(element, record, path)) return false;
  }
  into = std::move(records);
  return true;
}

// One JSON object from outside read in one checking pass without a tree, for
// a record that hands members on unread, as raw JSON text: a verb's result
// that its caller reads, as the read loop hands on a call's params. It keeps
// nothing per member, so an object of millions of members costs no more
// than one of two.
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
  std::string_view text_;
  bool json_ = false;
  bool object_ = false;
};

}  // namespace stdio
