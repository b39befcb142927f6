// Any resolver file text gives a report that can be written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../varrow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  varrow::Resolvers report;
  varrow::parseResolvConf(text, report);
  report.WrittenByTheMesh = varrow::beginsWithMeshHeader(text);
  // The empty test comes first because front() on an empty string is undefined.
  for (const auto& line : report.Header) {
    if (line.empty() || (line.front() != '#' && line.front() != ';')) std::abort();
  }
  // This Machine has no process lister set, so the guess starts from the input's report.
  const varrow::WriterGuess guess = varrow::Machine{}.writerOf(report);
  if (guess.Why.empty()) std::abort();
  // With the default handler, dump would throw on invalid UTF-8 copied from the input.
  nlohmann::ordered_json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
