/*
 * Builds one-line JSON-RPC requests, with ping and toolCall both going through request and
 * toolCallsInTurn through toolCall, and reads a reply line back into its text and error flag.
 */
#include "support/requests.h"

namespace meshtest {

using json = nlohmann::json;

std::string request(long id, std::string_view method, const json& params) {
  json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = params;
  return line.dump();
}

std::string ping(long id) { return request(id, "ping"); }

std::string toolCall(long id, std::string_view tool, const json& arguments) {
  json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  return request(id, "tools/call", params);
}

std::vector<std::string> toolCallsInTurn(const std::vector<std::string>& tools, int rounds,
                                         long first, const json& arguments) {
  std::vector<std::string> lines;
  const std::size_t count = tools.size() * static_cast<std::size_t>(rounds);
  for (std::size_t i = 0; i < count; ++i) {
    // With tools {a, b}, rounds 2 and first 10 this gives a, b, a, b under the ids 10 to 13.
    lines.push_back(toolCall(first + static_cast<long>(i), tools[i % tools.size()], arguments));
  }
  return lines;
}

std::string linesOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

ToolResult toolResult(const std::string& replyLine) {
  // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
  // and so takes the error return below.
  const json reply = json::parse(replyLine, nullptr, false);
  if (!reply.is_object() || !reply.contains("result") || !reply["result"].contains("content")) {
    return {"no tool result: " + replyLine, true};
  }
  const json& result = reply["result"];
  return {result["content"][0].value("text", ""), result.value("isError", false)};
}

}  // namespace meshtest
