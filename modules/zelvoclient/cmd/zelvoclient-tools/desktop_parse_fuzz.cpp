// Feeds arbitrary bytes to the readers of what processes and files hold: stat
// lines (start time and state), environments, white space and fields, path
// cleaning, display forms and quoting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop.h"
#include "desktop_text.h"
#include "stdio/sys/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace zelvoclient;

  (void)startOf(in, 1700000000);
  if (const auto parent = parentOf(in); parent && *parent <= 0) __builtin_trap();
  const auto state = stdio::sys::StateOf(in);
  if (state && (*state == ' ' || *state == ')' || in.rfind(*state) < in.rfind(')'))) {
    __builtin_trap();
  }
  if (stdio::sys::HasEnded(in) != (state == 'Z')) __builtin_trap();
  (void)parseEnviron(in);
  (void)text::Fields(in);
  const auto trimmed = text::TrimSpace(in);
  if (trimmed.size() > in.size()) __builtin_trap();
  (void)text::parseSigned(in);
  const std::string clean = text::cleanPath(in);
  if (text::cleanPath(clean) != clean) __builtin_trap();
  (void)text::lastElement(in);
  (void)text::Quoted(in);
  (void)tail(in, 7);

  const std::size_t half = in.size() / 2;
  Machine m;
  m.Home = std::string(in.substr(0, half));
  (void)m.tilde(in.substr(half));
  return 0;
}
