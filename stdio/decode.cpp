#include "stdio/decode.h"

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
  if (kind == Kind::String) into = jsonread::Unquote(value);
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

}  // namespace

std::optional<message> decodeMessage(std::string_view line) {
  message m;
  const auto field = [&](const jsonread::FoldedName& name, std::string_view value) {
    if (name.Is("id")) {
      if (KindOf(value) == Kind::Null) {
        m.ID.reset();
      } else {
        m.ID = jsonread::Compact(value);
      }
      return true;
    }
    if (name.Is("method")) return decodeText(value, m.Method);
    if (name.Is("params")) return decodeRaw(value, m.Params);
    if (name.Is("result")) return decodeRaw(value, m.Result);
    if (name.Is("error")) return decodeOptional(value, m.Error, decodeErrorObject);
    return true;
  };
  jsonread::CheckedMembers members(line);
  std::string_view name, value;
  while (members.Next(name, value)) {
    if (!field(jsonread::FoldedName(name), value)) return std::nullopt;
  }
  if (members.Valid()) return m;
  // A line holding only null decodes to an empty message.
  if (jsonread::Valid(line) && KindOf(line) == Kind::Null) return message{};
  return std::nullopt;
}

callParams decodeCallParams(std::string_view params) {
  callParams p;
  decodeObject(params, [&](const jsonread::FoldedName& name, std::string_view value) {
    if (name.Is("name")) return decodeText(value, p.name);
    if (name.Is("arguments")) {
      const Kind kind = KindOf(value);
      if (kind == Kind::Object) p.arguments.assign(value);
      if (kind == Kind::Null) p.arguments.clear();
      return kind == Kind::Object || kind == Kind::Null;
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
