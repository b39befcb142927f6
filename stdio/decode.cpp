#include "stdio/decode.h"

#include <array>
#include <charconv>

#include "stdio/jsonread.h"

namespace stdio {
namespace {

using jsonread::Kind;
using jsonread::KindOf;

// Each decodeX returns false when the value is of the wrong kind for the
// field, which is then left as it was.

// A raw member takes any kind, null included, as its text.
template <class Text>
bool decodeRaw(std::string_view value, Text& into) {
  into = Text(value);
  return true;
}

bool decodeText(std::string_view value, std::string& into) {
  const Kind kind = KindOf(value);
  if (kind == Kind::String) jsonread::UnquoteInto(into, value);
  return kind == Kind::String || kind == Kind::Null;
}

bool decodeBool(std::string_view value, bool& into) {
  const Kind kind = KindOf(value);
  if (kind == Kind::Bool) into = value[0] == 't';
  return kind == Kind::Bool || kind == Kind::Null;
}

bool decodeUint64(std::string_view value, std::uint64_t& into) {
  const Kind kind = KindOf(value);
  if (kind == Kind::Null) return true;
  if (kind != Kind::Number) return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  into = n;
  return true;
}

// Calls each(name, value) for every member of an object, the name raw and
// quoted; null decodes to nothing. False when value is no object or a call
// reports the wrong kind.
template <class Each>
bool decodeMembers(std::string_view value, Each each) {
  if (value.empty()) return false;
  const Kind kind = KindOf(value);
  if (kind == Kind::Null) return true;
  if (kind != Kind::Object) return false;
  bool ok = true;
  jsonread::Members members(value);
  std::string_view name, member;
  while (members.Next(name, member)) ok = each(name, member) && ok;
  return ok;
}

// decodeMembers for a record: field receives each name folded for matching
// its field names (jsonread::FoldedName).
template <class Field>
bool decodeObject(std::string_view value, Field field) {
  return decodeMembers(value, [&](std::string_view name, std::string_view member) {
    return field(jsonread::FoldedName(name), member);
  });
}

// An optional record: null makes it absent, an object fills it in.
template <class Record, class Field>
bool decodeOptional(std::string_view value, std::optional<Record>& into, Field field) {
  if (KindOf(value) == Kind::Null) {
    into.reset();
    return true;
  }
  if (KindOf(value) != Kind::Object) return false;
  if (!into) into.emplace();
  return decodeObject(value, [&](const jsonread::FoldedName& name, std::string_view member) {
    return field(*into, name, member);
  });
}

bool decodeHeaders(std::string_view value, std::map<std::string, std::string>& into) {
  if (KindOf(value) == Kind::Null) {
    into.clear();
    return true;
  }
  return decodeMembers(value, [&](std::string_view name, std::string_view member) {
    std::string text;
    if (!decodeText(member, text)) return false;
    into[jsonread::Unquote(name)] = std::move(text);
    return true;
  });
}

bool decodeEnvelope(Envelope& e, const jsonread::FoldedName& name, std::string_view value) {
  if (name.Is("key")) return decodeText(value, e.Key);
  if (name.Is("node")) return decodeText(value, e.Node);
  if (name.Is("body")) return decodeRaw(value, e.Body);
  if (name.Is("headers")) return decodeHeaders(value, e.Headers);
  return true;
}

bool decodeStateChange(StateChange& s, const jsonread::FoldedName& name, std::string_view value) {
  if (name.Is("state")) return decodeText(value, s.State);
  if (name.Is("key")) return decodeText(value, s.Key);
  if (name.Is("op")) return decodeText(value, s.Op);
  if (name.Is("value")) return decodeRaw(value, s.Value);
  if (name.Is("revision")) return decodeUint64(value, s.Revision);
  if (name.Is("current")) return decodeBool(value, s.Current);
  return true;
}

bool decodeErrorObject(message::error& e, const jsonread::FoldedName& name,
                       std::string_view value) {
  if (name.Is("message")) return decodeText(value, e.Message);
  return true;
}

// The members of a message that the library reads, in the order that
// messageMemberOf looks for them.
enum class messageMember : std::size_t { id, method, params, result, error, other };

messageMember messageMemberOf(std::string_view quotedName) {
  static constexpr std::array<std::string_view, 5> names{"id", "method", "params", "result",
                                                         "error"};
  // Every line asks this of each of its names, so the length picks the
  // letters to compare, as jsonread::FieldIndex would find them.
  const std::string_view name = quotedName.substr(1, quotedName.size() - 2);
  switch (name.size()) {
    case 2:
      if (jsonread::LettersMatch(name, "id")) return messageMember::id;
      break;
    case 5:
      if (jsonread::LettersMatch(name, "error")) return messageMember::error;
      break;
    case 6:
      if (jsonread::LettersMatch(name, "method")) return messageMember::method;
      if (jsonread::LettersMatch(name, "params")) return messageMember::params;
      if (jsonread::LettersMatch(name, "result")) return messageMember::result;
      break;
    case 7:
      // Every message carries it, and none of the names above folds from it.
      if (name == "jsonrpc") return messageMember::other;
      break;
  }
  return static_cast<messageMember>(jsonread::FoldedFieldIndex(quotedName, names));
}

// An id is kept in the wire's form, to be echoed as it came; a number is
// in that form already.
void decodeID(std::string_view value, std::optional<std::string>& into) {
  switch (KindOf(value)) {
    case Kind::Null:
      into.reset();
      break;
    case Kind::Number:
      into.emplace(value);
      break;
    default:
      into = jsonread::Compact(value);
      break;
  }
}

}  // namespace

std::optional<message> decodeMessage(std::string_view line) {
  // Filled in where it is returned from: a message moved into place would
  // copy its short strings.
  std::optional<message> decoded(std::in_place);
  message& m = *decoded;
  const auto field = [&](std::string_view name, std::string_view value) {
    switch (messageMemberOf(name)) {
      case messageMember::id:
        decodeID(value, m.ID);
        return true;
      case messageMember::method:
        return decodeText(value, m.Method);
      case messageMember::params:
        return decodeRaw(value, m.Params);
      case messageMember::result:
        return decodeRaw(value, m.Result);
      case messageMember::error:
        return decodeOptional(value, m.Error, decodeErrorObject);
      case messageMember::other:
        break;
    }
    return true;
  };
  jsonread::CheckedMembers members(line);
  std::string_view name, value;
  bool ok = true;
  while (ok && members.Next(name, value)) ok = field(name, value);
  if (ok && members.Valid()) return decoded;
  // A line holding only null decodes to an empty message.
  if (ok && jsonread::Valid(line) && KindOf(line) == Kind::Null) {
    decoded.emplace();
  } else {
    decoded.reset();
  }
  return decoded;
}

callParams decodeCallParams(std::string_view params) {
  // The members read, in the order looked for.
  enum class callMember : std::size_t { name, arguments, other };
  static constexpr std::array<std::string_view, 2> names{"name", "arguments"};
  callParams p;
  decodeMembers(params, [&](std::string_view name, std::string_view value) {
    switch (static_cast<callMember>(jsonread::FieldIndex(name, names))) {
      case callMember::name:
        return decodeText(value, p.name);
      case callMember::arguments: {
        const Kind kind = KindOf(value);
        if (kind == Kind::Object) p.arguments.assign(value);
        if (kind == Kind::Null) p.arguments.clear();
        return kind == Kind::Object || kind == Kind::Null;
      }
      case callMember::other:
        break;
    }
    return true;
  });
  return p;
}

std::optional<Envelope> decodeEventParams(std::string_view params) {
  std::optional<Envelope> envelope;
  const bool ok =
      decodeObject(params, [&](const jsonread::FoldedName& name, std::string_view value) {
        if (name.Is("envelope")) return decodeOptional(value, envelope, decodeEnvelope);
        return true;
      });
  if (!ok || !envelope || envelope->Key.empty()) return std::nullopt;
  return envelope;
}

stateParams decodeStateParams(std::string_view params) {
  stateParams p;
  decodeObject(params, [&](const jsonread::FoldedName& name, std::string_view value) {
    if (name.Is("watch")) return decodeText(value, p.watch);
    if (name.Is("change")) return decodeOptional(value, p.change, decodeStateChange);
    return true;
  });
  return p;
}

}  // namespace stdio
