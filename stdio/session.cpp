// The tool-serving session: the read loop, the dispatch of each request, and
// the tool calls.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <unordered_map>

#include "stdio/channel.h"
#include "stdio/decode.h"
#include "stdio/jsonread.h"
#include "stdio/linereader.h"
#include "stdio/mesh.h"
#include "stdio/task.h"
#include "stdio/toolserver.h"

namespace stdio {
namespace {

using json = nlohmann::json;

constexpr std::string_view protocolVersion = "2025-03-26";

std::string servedName(std::string_view name) {
  if (!name.empty()) return std::string(name);
  const char* module = std::getenv("MESH_SERVED_MODULE");
  if (module != nullptr && *module != '\0') return module;
  return "bundle";
}

bool isSchema(const json& input) { return input.is_object() && input.contains("type"); }

json listedSchema(const Tool& tool) {
  if (!tool.Input) return json{{"type", "object"}, {"properties", json::object()}};
  if (isSchema(*tool.Input)) return *tool.Input;
  return json{{"type", "object"}, {"properties", *tool.Input}};
}

// The arguments as Run receives them: an object, numbers as doubles.
json parseArguments(const std::string& raw) {
  if (raw.empty()) return json::object();
  return json::parse(jsonread::StrictForm(raw), [](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_number_integer()) {
      parsed = parsed.get<double>();
    }
    return true;
  });
}

std::string toolResult(const std::string& text, bool isError) {
  json result{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
  if (isError) result["isError"] = true;
  return Marshal(result);
}

// The result of one call of tool; a tool that throws has failed with the
// exception's text.
std::string callTool(const Tool& tool, const std::string& arguments) {
  try {
    const Answer answer = tool.Run(parseArguments(arguments));
    if (answer.err) return toolResult(answer.err.message(), true);
    return toolResult(Marshal(answer.value), false);
  } catch (const std::exception& e) {
    return toolResult(e.what(), true);
  } catch (...) {
    return toolResult(tool.Name + " failed without a message", true);
  }
}

void doNothing(int) {}

// A write to a closed output must not end the process. A handler that does
// nothing, unlike an ignored signal, is not inherited by the commands that
// tools start. A disposition that someone else chose is left alone.
void survivePipeSignals() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction quiet {};
  quiet.sa_handler = doNothing;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);
}

// Takes private duplicates of standard input and output for the channel and
// points descriptor 1 at standard error and descriptor 0 at the null device,
// so that whatever a library or a child prints reaches the operator's log
// instead of corrupting the channel, and nothing else eats the host's input.
Error guardStandardStreams(int& in, int& out) {
  std::fflush(stdout);
  std::cout.flush();
  const int channelIn = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int channelOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (channelIn < 0 || channelOut < 0) {
    Error err =
        Error::New(std::string("the tool channel cannot be set up: ") + std::strerror(errno));
    if (channelIn >= 0) close(channelIn);
    if (channelOut >= 0) close(channelOut);
    return err;
  }
  if (dup2(2, 1) < 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    close(null);
  }
  in = channelIn;
  out = channelOut;
  return Error();
}

class session {
 public:
  session(std::string_view name, const std::vector<Tool>& tools, int out)
      : name_(servedName(name)), c_(std::make_shared<channel>(out)) {
    json list = json::array();
    for (const Tool& tool : tools) {
      table_[tool.Name] = std::make_shared<const Tool>(tool);
      list.push_back({{"name", tool.Name},
                      {"description", tool.Description},
                      {"inputSchema", listedSchema(tool)}});
    }
    toolsListResult_ = Marshal(json{{"tools", std::move(list)}});
    initializeResult_ = Marshal(json{{"protocolVersion", protocolVersion},
                                     {"capabilities", {{"tools", json::object()}}},
                                     {"serverInfo", {{"name", name_}, {"version", "1"}}}});
  }

  const std::shared_ptr<channel>& chan() const { return c_; }

  void handle(message m) {
    if (m.Method.empty() && m.ID) {
      deliverAnswer(*c_, std::move(m));
      return;
    }
    const std::string_view id = m.ID ? std::string_view(*m.ID) : "null";
    const std::string& method = m.Method;
    if (method == "ping") {
      if (m.ID) reply(*c_, id, "{}");
    } else if (method == "initialize") {
      reply(*c_, id, initializeResult_);
    } else if (method == "tools/list") {
      reply(*c_, id, toolsListResult_);
    } else if (method == "tools/call") {
      call(id, m.Params);
    } else if (method == "notifications/initialized") {
      return;
    } else if (method == "mesh/event") {
      handleEvent(c_, id, m.Params);
    } else if (method == "mesh/state") {
      handleState(c_, id, m.Params);
    } else if (m.ID) {
      replyError(*c_, id, methodNotFound, "no " + method);
    }
  }

 private:
  void call(std::string_view id, std::string_view params) {
    callParams p = decodeCallParams(params);
    const auto found = table_.find(p.name);
    if (found == table_.end()) {
      replyError(*c_, id, invalidParams, name_ + " has no tool " + p.name);
      return;
    }
    auto work = [c = c_, id = std::string(id), tool = found->second,
                 arguments = std::move(p.arguments)] { reply(*c, id, callTool(*tool, arguments)); };
    startTask(c_, id, "tools/call", std::move(work));
  }

  std::string name_;
  // Only the read loop reads the table; a task holds its own reference to
  // the tool it runs.
  std::unordered_map<std::string, std::shared_ptr<const Tool>> table_;
  std::string toolsListResult_;
  std::string initializeResult_;
  std::shared_ptr<channel> c_;
};

}  // namespace

Error ServeOn(std::string_view name, const std::vector<Tool>& tools, int in, int out) {
  survivePipeSignals();
  const bool guarded = in == 0 && out == 1;
  if (guarded) {
    if (Error err = guardStandardStreams(in, out)) return err;
  }
  session s(name, tools, out);
  makeCurrent(s.chan());
  lineReader reader(in);
  std::string_view line;
  Error err;
  while (reader.Next(line, err)) {
    if (std::optional<message> m = decodeMessage(line)) s.handle(std::move(*m));
  }
  // The private output stays open for the tasks still running.
  if (guarded) close(in);
  return err;
}

Error Serve(std::string_view name, const std::vector<Tool>& tools) {
  return ServeOn(name, tools, 0, 1);
}

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A task may be writing a reply: let it finish the line, unless the host
  // has stopped reading and the write cannot end.
  if (const std::shared_ptr<channel> c = currentChannel()) {
    (void)c->mu.try_lock_for(std::chrono::seconds(1));
  }
  std::_Exit(status);
}

}  // namespace stdio
