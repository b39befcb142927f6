// The request lines a host sends a tool server, and the tool results it reads
// back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meshtest {

// A JSON-RPC request line (without its LF) of the method with the id, and
// the params when they are not null.
std::string request(long id, std::string_view method, const nlohmann::json& params = nullptr);

// A "ping" request line.
std::string ping(long id);

// A "tools/call" request line for tool, with the arguments when they are not
// null.
std::string toolCall(long id, std::string_view tool, const nlohmann::json& arguments = nullptr);

// Calls of the tools in turn, each of them rounds times, one line each: line
// i calls tools[i % tools.size()] with the id first + i.
std::vector<std::string> toolCallsInTurn(const std::vector<std::string>& tools, int rounds,
                                         long first = 0, const nlohmann::json& arguments = nullptr);

// Lines joined into one text, each followed by its LF.
std::string linesOf(const std::vector<std::string>& lines);

// A tool call's answer text and whether it is an error result; the reply line
// itself, as an error, when it holds no tool result.
using ToolResult = std::pair<std::string, bool>;
ToolResult toolResult(const std::string& replyLine);

}  // namespace meshtest
