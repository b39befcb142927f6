// The JSON writer of the wire.
#include "stdio/marshal.h"

#include <charconv>

#include "stdio/toolserver.h"
#include "stdio/wiretext.h"

namespace stdio {
namespace {

// text, as the JSON library wrote it, with the wire's escapes.
void appendWire(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (wiretext::NeedsCare(static_cast<unsigned char>(text[i]))) {
      i += wiretext::AppendWireChar(out, text, i);
    } else {
      out += text[i++];
    }
  }
}

template <class Number>
void appendNumber(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// How a written value is placed: as JSON text, or as the text of a JSON
// string that holds that JSON text (the answer in a tool result), escaped as
// it is written instead of in a second pass.
enum class placed { asText, inString };

template <placed where>
void appendString(std::string& out, std::string_view text) {
  if constexpr (where == placed::asText) {
    wiretext::AppendQuoted(out, text);
  } else if (wiretext::PlainPrefix(text) == text.size()) {
    constexpr std::string_view quote = R"(\")";
    out.reserve(out.size() + text.size() + 2 * quote.size());
    out.append(quote).append(text).append(quote);
  } else {
    std::string quoted;
    wiretext::AppendQuoted(quoted, text);
    wiretext::AppendEscaped(out, quoted);
  }
}

// Text that the JSON library wrote for a value.
template <placed where>
void appendLibraryText(std::string& out, std::string_view text) {
  if constexpr (where == placed::asText) {
    appendWire(out, text);
  } else {
    std::string wire;
    appendWire(wire, text);
    wiretext::AppendEscaped(out, wire);
  }
}

// The compact form that the JSON library writes, with the wire's escapes in
// its strings (wiretext::AppendQuoted), written in one pass into out.
// Floating-point numbers, rare in answers, are left to the library's writer
// so that their digits stay exactly its own.
template <placed where, class JSON>
void write(std::string& out, const JSON& value) {
  using kind = typename JSON::value_t;
  switch (value.type()) {
    case kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.template get_ref<const typename JSON::object_t&>()) {
        if (!first) out += ',';
        first = false;
        appendString<where>(out, key);
        out += ':';
        write<where>(out, member);
      }
      out += '}';
      return;
    }
    case kind::array: {
      out += '[';
      bool first = true;
      for (const JSON& element : value.template get_ref<const typename JSON::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write<where>(out, element);
      }
      out += ']';
      return;
    }
    case kind::string:
      appendString<where>(out, value.template get_ref<const typename JSON::string_t&>());
      return;
    case kind::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case kind::number_integer:
      appendNumber(out, value.template get<typename JSON::number_integer_t>());
      return;
    case kind::number_unsigned:
      appendNumber(out, value.template get<typename JSON::number_unsigned_t>());
      return;
    case kind::null:
      out += "null";
      return;
    default:  // floating-point numbers, and kinds that answers never hold
      appendLibraryText<where>(out, value.dump(-1, ' ', false, JSON::error_handler_t::replace));
      return;
  }
}

}  // namespace

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  out.reserve(smallAnswer);
  write<placed::asText>(out, value);
  return out;
}

std::string Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(smallAnswer);
  write<placed::asText>(out, value);
  return out;
}

void AppendMarshalledQuoted(std::string& out, const nlohmann::ordered_json& value) {
  out += '"';
  write<placed::inString>(out, value);
  out += '"';
}

}  // namespace stdio
