// Reading JSON text without building a tree: validation, a walk over an
// object's members, the kind of a value, and the decoding of strings; and the
// one lenient parse into a tree, built in the same single pass.
//
// Hand-written, because no well-kept JSON library gives all three of what the
// wire needs at once: the raw text of a value, kept as it was sent (an echoed
// id, a call's params, an event's body); leniency towards invalid UTF-8 and
// lone surrogate escapes in strings, which read as U+FFFD instead of making a
// whole request unreadable; and bounded nesting, checked without recursion,
// so that deeply nested input cannot exhaust the stack. Strict parsers refuse
// the second, and the common ones recurse or keep no raw text. The read loop
// decodes each input line into a few members and keeps the rest as raw text,
// so it never needs a tree: one validating pass plus one cheap walk, without
// heap use for ordinary messages.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stdio::jsonread {

// Nesting deeper than this makes a text invalid, as in the common lenient
// decoders; the library itself never recurses over input.
inline constexpr std::size_t maxDepth = 10000;

// Whether text is exactly one JSON value, with optional whitespace around it.
// Strings may hold invalid UTF-8 (it decodes as U+FFFD); control characters in
// strings, trailing text and nesting beyond maxDepth are invalid.
bool Valid(std::string_view text);

enum class Kind { Null, Bool, Number, String, Array, Object };

// The kind of a value taken from valid text (leading whitespace allowed).
Kind KindOf(std::string_view value);

// The members of an object, one at a time, checked as they are read: Next
// yields each member (name raw and quoted, value without surrounding
// whitespace) and returns false after the last or at the first fault;
// Valid then says whether the whole text was one valid object, with only
// whitespace around it. One pass reads and checks the text.
class CheckedMembers {
 public:
  explicit CheckedMembers(std::string_view text);
  bool Next(std::string_view& name, std::string_view& value);
  bool Valid() const { return state_ == state::valid; }

 private:
  enum class state { reading, valid, invalid };
  void finish();

  std::string_view text_;
  std::size_t pos_ = 0;
  state state_ = state::reading;
};

// The members of a valid object, one at a time: name is the raw quoted name,
// value the member's value without surrounding whitespace.
class Members {
 public:
  explicit Members(std::string_view object);
  bool Next(std::string_view& name, std::string_view& value);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The next element of a valid array, without surrounding whitespace: pos
// starts at 0, and each call moves it past the element it gives. False after
// the last one.
bool NextElement(std::string_view array, std::size_t& pos, std::string_view& element);

// A raw quoted member name, made ready to be compared with field names
// (lower-case ASCII) without regard to letter case, as Unicode simple case
// folding has it: ASCII capitals lowered, the Kelvin sign read as k and the
// long s as s. A plain name is compared where it stands; one with escapes or
// characters beyond ASCII is decoded and folded once. It views quotedName,
// which must outlive it.
class FoldedName {
 public:
  explicit FoldedName(std::string_view quotedName);
  bool Is(std::string_view field) const {
    // Most names tested are not the field, and differ in length.
    if (plain_ && text_.size() != field.size()) return false;
    return matches(field);
  }

 private:
  bool matches(std::string_view field) const;

  std::string_view text_;  // between the quotes
  bool plain_ = true;      // no escape, nothing beyond ASCII
  std::string folded_;     // the folded name when it is not plain
};

// Whether a plain name equals field, which is lower-case ASCII letters only,
// without regard to the letters' case: for such a field, c | 0x20 matches
// only the letter itself and its capital.
inline bool LettersMatch(std::string_view name, std::string_view field) {
  if (name.size() != field.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != field[i]) return false;
  }
  return true;
}

// FieldIndex for a name that no field's letters matched.
std::size_t FoldedFieldIndex(std::string_view quotedName, std::span<const std::string_view> fields);

// The index among fields (lower-case ASCII letters only) of the one that the
// raw quoted member name names, matched as FoldedName matches; fields.size()
// for none. A plain spelling is told apart by its length and letters alone:
// only a name with escapes or characters beyond ASCII is folded first. Each
// line's few names are asked this, so it is written out where it is used.
template <std::size_t N>
std::size_t FieldIndex(std::string_view quotedName, const std::array<std::string_view, N>& fields) {
  const std::string_view name = quotedName.substr(1, quotedName.size() - 2);
  for (std::size_t i = 0; i < N; ++i) {
    if (LettersMatch(name, fields[i])) return i;
  }
  return FoldedFieldIndex(quotedName, fields);
}

// Whether the raw quoted member name equals field without regard to letter
// case (FoldedName).
bool NameMatches(std::string_view quotedName, std::string_view field);

// The text of a valid JSON string (quotes included in quoted): escapes
// resolved, every byte that is not part of valid UTF-8 (and every lone
// surrogate escape) read as U+FFFD.
std::string Unquote(std::string_view quoted);

// Unquote into a string that already exists, reusing its room.
void UnquoteInto(std::string& into, std::string_view quoted);

// A valid value in the wire's compact form: whitespace outside strings
// removed; inside strings "<", ">", "&", U+2028 and U+2029 escaped and bytes
// of invalid UTF-8 replaced by U+FFFD. Escapes already present stay as they
// are.
std::string Compact(std::string_view value);

// How the numbers of a tree are read: as the JSON library reads them
// (integers as signed or unsigned integers, others as doubles), or every one
// as a double, as a tool's arguments are handed over.
enum class Numbers { AsRead, AsDoubles };

// The one JSON value of text as a tree, checked and built in one pass without
// recursion, as leniently as the wire reads: strings decoded as Unquote
// decodes them, a number beyond the range of a double read as null, the last
// of duplicate member names winning. None when text is not valid (Valid).
std::optional<nlohmann::json> Parse(std::string_view text, Numbers numbers = Numbers::AsRead);

}  // namespace stdio::jsonread
