// The JSON writer of the wire.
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

// The compact form that the JSON library writes, with the wire's escapes in
// its strings (wiretext::AppendQuoted), written in one pass into out.
// Floating-point numbers, rare in answers, are left to the library's writer
// so that their digits stay exactly its own.
template <class JSON>
void write(std::string& out, const JSON& value) {
  using kind = typename JSON::value_t;
  switch (value.type()) {
    case kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.template get_ref<const typename JSON::object_t&>()) {
        if (!first) out += ',';
        first = false;
        wiretext::AppendQuoted(out, key);
        out += ':';
        write(out, member);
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
        write(out, element);
      }
      out += ']';
      return;
    }
    case kind::string:
      wiretext::AppendQuoted(out, value.template get_ref<const typename JSON::string_t&>());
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
      appendWire(out, value.dump(-1, ' ', false, JSON::error_handler_t::replace));
      return;
  }
}

}  // namespace

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace stdio
