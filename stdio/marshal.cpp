// The JSON writer of the wire.
#include <algorithm>

#include "stdio/toolserver.h"
#include "stdio/wiretext.h"

namespace stdio {
namespace {

// nlohmann's compact form with invalid UTF-8 replaced, then the wire's
// escapes. In compact JSON the escaped characters can only occur inside
// strings, so one pass over the text is enough.
template <class JSON>
std::string marshal(const JSON& value) {
  std::string text = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
  const auto first = std::find_if(text.begin(), text.end(), [](char c) {
    return wiretext::NeedsCare(static_cast<unsigned char>(c));
  });
  if (first == text.end()) return text;
  std::string out(text.begin(), first);
  out.reserve(text.size() + 16);
  for (std::size_t i = static_cast<std::size_t>(first - text.begin()); i < text.size();) {
    if (wiretext::NeedsCare(static_cast<unsigned char>(text[i]))) {
      i += wiretext::AppendWireChar(out, text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const nlohmann::json& value) { return marshal(value); }
std::string Marshal(const nlohmann::ordered_json& value) { return marshal(value); }

}  // namespace stdio
