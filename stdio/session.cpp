// The tool-serving session: the read loop, the dispatch of each request, and
// the tool calls.
#include "stdio/session.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "stdio/channel.h"
#include "stdio/decode.h"
#include "stdio/jsonread.h"
#include "stdio/lifetime.h"
#include "stdio/linereader.h"
#include "stdio/marshal.h"
#include "stdio/mesh.h"
#include "stdio/sys/files.h"
#include "stdio/task.h"
#include "stdio/text.h"
#include "stdio/toolserver.h"
#include "stdio/wiretext.h"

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

// The arguments as Run receives them: an object, numbers as doubles; none
// when the call gave no member. The raw object was checked with the line it
// came in.
std::optional<json> parseArguments(const std::string& raw) {
  std::string_view name, value;
  if (raw.empty() || !jsonread::Members(raw).Next(name, value)) return std::nullopt;
  return jsonread::Parse(raw, jsonread::Numbers::AsDoubles);
}

// {"content":[{"text":TEXT,"type":"text"}],"isError":true}, the last member
// only for an error; written directly, since building it as a document would
// cost a tool call several times what a ping costs. writeText appends TEXT,
// quoted; room is about how many bytes it takes.
template <class WriteText>
std::string toolResult(std::size_t room, bool isError, WriteText writeText) {
  constexpr std::string_view head = R"({"content":[{"text":)";
  constexpr std::string_view tail = R"(,"type":"text"}])";
  constexpr std::string_view errorMark = R"(,"isError":true)";
  std::string result;
  result.reserve(head.size() + room + tail.size() + errorMark.size() + 1);
  result += head;
  writeText(result);
  result += tail;
  if (isError) result += errorMark;
  result += '}';
  return result;
}

// A result whose text is text; with room for the escapes of the quotes that
// an answer's JSON holds, it is written without the buffer growing under it.
std::string toolResult(std::string_view text, bool isError) {
  return toolResult(text.size() + text.size() / 4 + 2, isError,
                    [&](std::string& out) { wiretext::AppendQuoted(out, text); });
}

// A result whose text is the answer's JSON.
std::string toolResult(const nlohmann::ordered_json& answer) {
  return toolResult(smallAnswer, false,
                    [&](std::string& out) { AppendMarshalledQuoted(out, answer); });
}

// The result of one call of tool; a tool that throws has failed with the
// exception's text.
std::string callTool(const Tool& tool, const std::string& arguments) {
  try {
    // One empty object for every call without arguments, read by all at
    // once: building it would cost such a call an allocation.
    static const json none = json::object();
    const std::optional<json> given = parseArguments(arguments);
    const Answer answer = tool.Run(given ? *given : none);
    if (answer.err) return toolResult(answer.err.message(), true);
    return toolResult(answer.value);
  } catch (const std::bad_alloc&) {
    return toolResult(sys::RanOutOfMemory(tool.Name) + " before it could answer", true);
  } catch (const std::exception& e) {
    return toolResult(text::LowerInitial(e.what()), true);
  } catch (...) {
    return toolResult(tool.Name + " failed without a message", true);
  }
}

class session {
 public:
  session(std::string_view name, const std::vector<Tool>& tools, int in, int out,
          const serveSettings& settings)
      : name_(servedName(name)),
        c_(std::make_shared<channel>(out)),
        tasks_(std::make_shared<taskPool>(settings.taskLimit, &c_->unwritten)),
        reader_(in) {
    c_->hostWaits = tasks_;
    watchInput(*c_, in, settings.endWait);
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
  const std::shared_ptr<taskPool>& tasks() const { return tasks_; }

  // Reads lines and answers them, until one needs a task or the input ends;
  // the pool decides where the task runs.
  readResult readOn() {
    std::string_view line;
    while (reader_.Next(line, err_)) {
      std::optional<message> m = decodeMessage(line);
      if (!m) continue;
      std::optional<task> t = handle(*m);
      if (t) return {std::move(t), reader_.HasMore()};
    }
    inputEnded(*c_);
    return {};
  }

  // Answers every reply still owed at the end of serving, for tasks that did
  // not finish in time; their own answers are dropped when they come.
  void answerOwed() {
    for (const owedReply& owed : c_->owed.Close()) {
      const std::string why = "the server is ending: " + owed.what + " did not finish in time";
      if (owed.toolCall) {
        reply(*c_, owed.id, toolResult(why, true));
      } else {
        replyError(*c_, owed.id, internalError, why);
      }
    }
  }

  // What reading ended with: none at the end of input.
  const Error& readError() const { return err_; }

 private:
  // Answers m, or gives the task that will.
  std::optional<task> handle(const message& m) {
    if (m.Method.empty() && m.ID) {
      deliverAnswer(*c_, m);
      return std::nullopt;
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
      return call(id, m.Params);
    } else if (method == "notifications/initialized") {
      return std::nullopt;
    } else if (method == "mesh/event") {
      return handleEvent(c_, id, m.Params);
    } else if (method == "mesh/state") {
      return handleState(c_, id, m.Params);
    } else if (m.ID) {
      replyError(*c_, id, methodNotFound, "no " + method);
    }
    return std::nullopt;
  }

  std::optional<task> call(std::string_view id, std::string_view params) {
    callParams p = decodeCallParams(params);
    const auto found = table_.find(p.name);
    if (found == table_.end()) {
      replyError(*c_, id, invalidParams, name_ + " has no tool " + p.name);
      return std::nullopt;
    }
    auto work = [tool = found->second, arguments = std::move(p.arguments)](replyHandle reply) {
      std::string result = callTool(*tool, arguments);
      if (const std::size_t size = replyLength(reply.id(), result); size > maxLine) {
        result = toolResult(tooLongText("the answer of " + tool->Name, size), true);
      }
      std::move(reply).Reply(result);
    };
    return task{replyHandle(c_, id, "tools/call", p.name), std::move(work)};
  }

  std::string name_;
  // Only the read loop reads the table; a task holds its own reference to
  // the tool it runs.
  std::unordered_map<std::string, std::shared_ptr<const Tool>> table_;
  std::string toolsListResult_;
  std::string initializeResult_;
  std::shared_ptr<channel> c_;
  std::shared_ptr<taskPool> tasks_;
  // The input, read by one thread at a time (taskPool).
  lineReader reader_;
  Error err_;
};

// Never destroyed: tasks may still reach them while the process ends.
std::mutex& currentMu = *new std::mutex;
std::weak_ptr<taskPool>& current = *new std::weak_ptr<taskPool>;  // guarded by currentMu

}  // namespace

std::shared_ptr<taskPool> currentTasks() {
  std::lock_guard lock(currentMu);
  return current.lock();
}

void waitForTasks() {
  if (const std::shared_ptr<taskPool> tasks = currentTasks()) tasks->WaitUntilIdle(std::nullopt);
}

Error serveOn(std::string_view name, const std::vector<Tool>& tools, int in, int out,
              const serveSettings& settings) {
  SurvivePipeSignals();
  const bool guarded = in == 0 && out == 1;
  if (guarded) {
    if (Error err = guardStandardStreams(in, out)) return err;
  }
  session s(name, tools, in, out, settings);
  if (guarded) s.tasks()->BeforeFirstThread(killCommandsOnEndingSignals);
  makeCurrent(s.chan());
  {
    std::lock_guard lock(currentMu);
    current = s.tasks();
  }
  taskPool& tasks = *s.tasks();
  tasks.Serve(in, [&] { return s.readOn(); });
  if (guarded) close(in);
  // The replies of the tasks still running are written before serving ends.
  // Each tool is bounded by its own deadlines, and the wait as a whole too,
  // from the moment the end was first seen (a write that waited for the host
  // may have seen it first); the calls that did not finish in it are
  // answered for.
  if (!tasks.WaitUntilIdle(inputEnded(*s.chan()))) s.answerOwed();
  tasks.Close();
  closeChannel(*s.chan());
  return s.readError();
}

Error ServeOn(std::string_view name, const std::vector<Tool>& tools, int in, int out) {
  return serveOn(name, tools, in, out, serveSettings{});
}

Error Serve(std::string_view name, const std::vector<Tool>& tools) {
  return ServeOn(name, tools, 0, 1);
}

}  // namespace stdio
