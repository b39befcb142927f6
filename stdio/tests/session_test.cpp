// The session as the host sees it: lines in, reply lines out.
#include "stdio/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "served.h"
#include "stdio/channel.h"
#include "stdio/sys/files.h"
#include "stdio/task.h"
#include "stdio/toolserver.h"
#include "support/files.h"

namespace stdio {
namespace {

using json = nlohmann::json;
using meshtest::Exchange;
using meshtest::Served;
using Lines = std::vector<std::string>;

// Takes name and run first because the other two are often left out; Tool itself takes name,
// description, input, run. Without an input schema, tools/list shows an object schema with empty
// properties.
Tool tool(std::string name, std::function<Answer(const json&)> run,
          std::optional<json> input = std::nullopt, std::string description = "d") {
  return Tool{std::move(name), std::move(description), std::move(input), std::move(run)};
}

// The session of the edge-case lists: one tool t, described d, without
// input schema, that fails with boom.
std::vector<Tool> bundle() {
  // An error's message becomes the reply's text as it stands, with isError set. The text is
  // therefore boom, whereas an answer of "boom" would carry its own JSON quotes.
  return {tool("t", [](const json&) { return Answer{nullptr, Error::New("boom")}; })};
}

// The reply line of a tool call with id 1 whose tool answered text.
std::string answerLine(const std::string& text) {
  // text is the answer's JSON document, and Marshal quotes that document once more as a JSON
  // string. The document "ok", quotes included, thus appears in the line as "text":"\"ok\"".
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + Marshal(json(text)) +
         R"(,"type":"text"}]}})";
}

// Neither name nor arguments is escaped or checked: both are pasted in as raw JSON text, so a case
// can send a lone surrogate escape or an invalid byte. The id is 1 in every line, so callers that
// need to tell replies apart write their own lines.
std::string callLine(const std::string& name, const std::string& arguments = "") {
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + '"';
  // Empty arguments leave the member out altogether, which is a different input from arguments
  // that are null.
  if (!arguments.empty()) line += R"(,"arguments":)" + arguments;
  // The first brace closes params, the second the message.
  return line + "}}";
}

class SessionTest : public ::testing::Test {
 protected:
  // A value inherited from the shell would replace the default name bundle, which many expected
  // replies spell out.
  void SetUp() override { unsetenv("MESH_SERVED_MODULE"); }
};

// One input line without its LF, and the replies it must draw. An empty out means that the line
// stays unanswered, not that its reply is ignored.
struct LineCase {
  std::string in;
  Lines out;
};

// Replies are compared byte for byte, so the order of keys, the spacing and the form of escapes
// all count. A change to the writer that keeps the meaning but alters the text fails here.
TEST_F(SessionTest, EachLineDrawsExactlyItsReply) {
  // 100000 nested arrays are too deep to decode, so the ping draws nothing. Together with the 9000
  // levels below, which must still be answered, this brackets the depth limit without fixing its
  // exact value.
  const std::string deep = R"({"id":1,"method":"ping","params":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  const std::string nested = R"({"id":1,"method":"ping","params":)" + std::string(9000, '[') +
                             std::string(9000, ']') + "}";
  const std::vector<LineCase> cases{
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       {R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"bundle","version":"1"}}})"}},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"t"}]}})"}},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool x"},"id":3,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"nope"})",
       {R"({"error":{"code":-32601,"message":"no nope"},"id":4,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"t"}})",
       {R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"boom","type":"text"}],"isError":true}})"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      // Without an id: ping and unserved methods stay silent, the rest answer null.
      {R"({"jsonrpc":"2.0","method":"ping"})", {}},
      {R"({"jsonrpc":"2.0","method":"nope"})", {}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"method":"tools/call","params":{"name":"x"}})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool x"},"id":null,"jsonrpc":"2.0"})"}},
      {R"({"id":null,"method":"tools/list"})",
       {R"({"id":null,"jsonrpc":"2.0","result":{"tools":[{"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"t"}]}})"}},
      // Methods compare exactly.
      {R"({"id":8,"method":"Ping"})",
       {R"({"error":{"code":-32601,"message":"no Ping"},"id":8,"jsonrpc":"2.0"})"}},
      // A call that names no tool.
      {R"({"id":6,"method":"tools/call"})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool "},"id":6,"jsonrpc":"2.0"})"}},
      {R"({"id":6,"method":"tools/call","params":null})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool "},"id":6,"jsonrpc":"2.0"})"}},
      {R"({"id":6,"method":"tools/call","params":{"name":5}})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool "},"id":6,"jsonrpc":"2.0"})"}},
      // Answers to requests nobody sent draw nothing.
      {R"({"id":"x","result":{}})", {}},
      {R"({"id":9,"result":1})", {}},
      {R"({"id":9,"method":""})", {}},
      {R"({})", {}},
      // Lines that do not decode.
      {"", {}},
      {"[]", {}},
      {"null", {}},
      {"{", {}},
      {R"([{"id":1,"method":"ping"}])", {}},
      {R"({"id":1,"method":"ping"} x)", {}},
      {R"({"id":1,"method":"ping"}{})", {}},
      {R"({"id":1,"method":5})", {}},
      {R"({"id":1,"method":"ping","error":"x"})", {}},
      {R"({"id":1,"method":"ping","error":{"message":5}})", {}},
      {R"({"id":1,"method":"ping",})", {}},
      {R"({"id":01,"method":"ping"})", {}},
      {"{\"id\":1,\"method\":\"ping\x01\"}", {}},
      {deep, {}},
      // What still decodes.
      {nested, {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":1,"method":"ping","params":1e99999,"x":123456789012345678901234567890})",
       {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {" \t{\"id\":1,\"method\":\"ping\"}\t\r ", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      {R"({"ID":7,"METHOD":"ping"})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      {R"({"iD":7,"Method":"ping","JSONRPC":5})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      {R"({"\u0069d":3,"metho\u0064":"ping"})", {R"({"id":3,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":6,"method":"tools/call","param\u017f":{"name":"x"}})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool x"},"id":6,"jsonrpc":"2.0"})"}},
      {R"({"id":1,"method":"nope","method":"ping"})", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      // The last of a name in any letter case wins, an exact one or not, as
      // in the field mapper of stdio/json.h.
      {R"({"id":1,"method":"nope","METHOD":"ping"})", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":1,"id":null,"method":"tools/call"})",
       {R"({"error":{"code":-32602,"message":"bundle has no tool "},"id":null,"jsonrpc":"2.0"})"}},
      {R"({"id":1,"method":"ping","error":null,"result":[1]})",
       {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      // The id comes back as the same text, compact.
      {R"({"id":1.50,"method":"ping"})", {R"({"id":1.50,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       {R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":-0.0e+5,"method":"ping"})", {R"({"id":-0.0e+5,"jsonrpc":"2.0","result":{}})"}},
      {R"({"id": {"a" : [1, 2]},"method":"ping"})",
       {R"({"id":{"a":[1,2]},"jsonrpc":"2.0","result":{}})"}},
      {R"({"id":"a <b>&\u0041","method":"ping"})",
       {R"({"id":"a \u003cb\u003e\u0026\u0041","jsonrpc":"2.0","result":{}})"}},
      // Escapes come back as they were sent, those of lone surrogates too.
      {R"({"id":"\ud800x","method":"ping"})", {R"({"id":"\ud800x","jsonrpc":"2.0","result":{}})"}},
      {R"({"id":"\uDC00\ud800\udc00\u00e9","method":"ping"})",
       {R"({"id":"\uDC00\ud800\udc00\u00e9","jsonrpc":"2.0","result":{}})"}},
      {"{\"id\":\"\xff\xe2\x80\xa8\",\"method\":\"ping\"}",
       {"{\"id\":\"\xEF\xBF\xBD\\u2028\",\"jsonrpc\":\"2.0\",\"result\":{}}"}},
      // Invalid UTF-8 and the characters that the writer escapes.
      {"{\"id\":4,\"method\":\"x\xffy\"}",
       {"{\"error\":{\"code\":-32601,\"message\":\"no "
        "x\xEF\xBF\xBDy\"},\"id\":4,\"jsonrpc\":\"2.0\"}"}},
      {"{\"id\":4,\"method\":\"<&>\xe2\x80\xa9\"}",
       {R"({"error":{"code":-32601,"message":"no \u003c\u0026\u003e\u2029"},"id":4,"jsonrpc":"2.0"})"}},
  };
  // Each case has a session of its own. An empty list then proves that this very line drew
  // nothing, and no case can affect the next. The message cuts the input to 200 bytes because the
  // nested cases are very long.
  for (const LineCase& c : cases) {
    EXPECT_EQ(Exchange(bundle(), {c.in}), c.out) << "input: " << c.in.substr(0, 200);
  }
}

// A name given by the caller wins over MESH_SERVED_MODULE, which wins over bundle. An empty
// variable counts like an unset one. The name must show up both in serverInfo and in the error for
// an unknown tool.
TEST_F(SessionTest, ServedNameComesFromTheCallThenTheEnvironment) {
  struct Case {
    std::string name;
    // Null leaves the variable unset, while "" sets it to an empty value; the two are separate
    // cases.
    const char* env;
    std::string served;
  };
  for (const Case& c : std::vector<Case>{{"", nullptr, "bundle"},
                                         {"", "", "bundle"},
                                         {"", "mod", "mod"},
                                         {"given", "mod", "given"}}) {
    if (c.env != nullptr) setenv("MESH_SERVED_MODULE", c.env, 1);
    // The variable is set before the session starts, and Exchange returns only when the input has
    // been served, so the variable can be cleared again afterwards.
    const Lines out = Exchange({}, {R"({"id":1,"method":"initialize"})", callLine("x")}, c.name);
    EXPECT_EQ(
        out,
        (Lines{
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":")" +
                c.served + R"(","version":"1"}}})",
            R"({"error":{"code":-32602,"message":")" + c.served +
                R"( has no tool x"},"id":1,"jsonrpc":"2.0"})"}));
    // Clears the variable in every round, so that neither the next case nor a later test inherits
    // it.
    unsetenv("MESH_SERVED_MODULE");
  }
}

// A full schema and a bare map of properties must lead to the same inputSchema. Of two tools with
// one name, both are listed in the order given, but a call reaches the later one.
TEST_F(SessionTest, ToolsAreListedWithTheirSchemas) {
  const auto answer = [](const std::string& text) {
    // Copies text into the tool's function, which runs long after answer has returned; a reference
    // would point to an argument that is gone.
    return [text](const json&) { return Answer{text, {}}; };
  };
  const std::vector<Tool> tools{
      tool("whole", answer("w"),
           json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}),
      tool("props", answer("p"), json{{"x", {{"type", "string"}}}}),
      tool("twice", answer("first"), std::nullopt, "first <one>"),
      tool("twice", answer("second"), std::nullopt, "second"),
  };
  const std::string list = R"({"id":2,"method":"tools/list"})";
  EXPECT_EQ(
      Exchange(tools, {list, callLine("twice")}),
      (Lines{
          R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
          R"({"description":"d","inputSchema":{"properties":{"x":{"type":"string"}},"type":"object"},"name":"whole"},)"
          R"({"description":"d","inputSchema":{"properties":{"x":{"type":"string"}},"type":"object"},"name":"props"},)"
          R"({"description":"first \u003cone\u003e","inputSchema":{"properties":{},"type":"object"},"name":"twice"},)"
          R"({"description":"second","inputSchema":{"properties":{},"type":"object"},"name":"twice"}]}})",
          answerLine(R"("second")")}));
  // Without tools the list is an empty array, not null and not left out.
  EXPECT_EQ(Exchange({}, {list}), (Lines{R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"}));
}

// Checks the answer's own JSON text inside the reply. Answers are ordered_json, so an object keeps
// the order in which its members were added: zeta stays before alpha. The std::map case comes out
// as a, b because the map itself is sorted.
TEST_F(SessionTest, AnswersAreWrittenAsOneCompactDocument) {
  using ordered = nlohmann::ordered_json;
  struct Case {
    ordered answer;
    std::string text;
  };
  const std::vector<Case> cases{
      {"ok", R"("ok")"},
      {nullptr, "null"},
      {ordered(std::map<std::string, int>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {ordered{{"zeta", 1}, {"alpha", {1.5, true}}}, R"({"zeta":1,"alpha":[1.5,true]})"},
      {"<b> & \xe2\x80\xa8 \xff", "\"\\u003cb\\u003e \\u0026 \\u2028 \xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    const Tool answering = tool("a", [&](const json&) { return Answer{c.answer, {}}; });
    EXPECT_EQ(Exchange({answering}, {callLine("a")}), Lines{answerLine(c.text)});
  }
}

// Missing, null and non-object arguments all arrive as an empty object, so a tool can look up
// members without checking the type first. Numbers arrive as doubles: 1 comes back as 1.0, 1e400
// is out of range and comes back as null, and 1e-400 becomes 0.0. Lone surrogates and invalid
// bytes turn into U+FFFD.
TEST_F(SessionTest, RunReceivesTheArgumentsAsAnObjectWithDoubles) {
  // Hands the arguments straight back. A plain json object keeps its keys sorted, and the
  // conversion preserves that order, hence a, big, n, s in the expected text whatever order was
  // sent.
  const Tool echo = tool("echo", [](const json& arguments) {
    return Answer{nlohmann::ordered_json(arguments), {}};
  });
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "{}"},
      {"null", "{}"},
      {"5", "{}"},
      {R"({"n":1,"big":123456789012345678901234567890,"s":"\ud800\u00e9","a":[2]})",
       "{\"a\":[2.0],\"big\":1.2345678901234568e+29,\"n\":1.0,\"s\":\"\xEF\xBF\xBD\xC3\xA9\"}"},
      {"{\"s\":\"\xff\"}", "{\"s\":\"\xEF\xBF\xBD\"}"},
      {R"({"huge":[1e400,-1E+999],"tiny":1e-400})", R"({"huge":[null,null],"tiny":0.0})"},
  };
  for (const auto& [arguments, text] : cases) {
    EXPECT_EQ(Exchange({echo}, {callLine("echo", arguments)}), Lines{answerLine(text)})
        << arguments;
  }
}

TEST_F(SessionTest, AThrowingToolIsAToolError) {
  // The return type is written out because a lambda that only throws would otherwise return void
  // and could not be stored as a function returning Answer.
  const std::vector<Tool> tools{
      tool("throws", [](const json&) -> Answer { throw std::runtime_error("disk <gone>"); }),
      tool("throws-int", [](const json&) -> Answer { throw 5; }),
      tool("no-memory", [](const json&) -> Answer { throw std::bad_alloc(); }),
      tool("empty", nullptr),
  };
  const Lines out =
      Exchange(tools, {callLine("throws"), callLine("throws-int"), callLine("no-memory")});
  // The three calls may finish in any order and share id 1, so the replies are told apart by their
  // text in a set.
  const std::set<std::string> got(out.begin(), out.end());
  EXPECT_EQ(
      got,
      (std::set<std::string>{
          R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"disk \u003cgone\u003e","type":"text"}],"isError":true}})",
          R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"throws-int failed without a message","type":"text"}],"isError":true}})",
          R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no-memory ran out of memory before it could answer","type":"text"}],"isError":true}})"}));
  // Calling an empty std::function throws std::bad_function_call, whose text belongs to the
  // standard library. This call is therefore kept apart and checked only for isError.
  const Lines empty = Exchange(tools, {callLine("empty")});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_NE(empty[0].find(R"("isError":true)"), std::string::npos) << empty[0];
}

// Holds every call until the test opens it.
class Gate {
 public:
  // Counts the caller before blocking, so that WaitFor can see it. Once the gate is open, later
  // callers pass without waiting.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Callers of Wait and of WaitFor sleep on the same condition variable with different
    // predicates. Waking just one could pick a thread whose predicate is still false and leave the
    // right one asleep.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // waiting_ only grows, so this counts the calls that have ever arrived, not those blocked now.
  void WaitFor(int callers) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= callers; });
  }
  // Opens for good; there is no way to close the gate again. A test must open it before it ends
  // the session, because Finish waits for every task, including those held here.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards waiting_ and open_
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(SessionTest, AThousandSlowCallsRunAtOnceAndAPingOvertakesThem) {
  constexpr int calls = 1000;
  // Declared before served and so destroyed after it: the tool's function holds a reference to the
  // gate.
  Gate gate;
  const Tool slow = tool("slow", [&](const json& arguments) {
    gate.Wait();
    return Answer{nlohmann::ordered_json{{"n", arguments.at("n")}}, {}};
  });
  Served served({slow});
  std::string input;
  for (int i = 0; i < calls; ++i) {
    input += R"({"id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"slow","arguments":{"n":)" +
             std::to_string(i) + "}}}\n";
  }
  // Sends the ping last and in the same write as the calls. With every call held at the gate, the
  // ping's reply is the only one that can come now.
  served.Send(input + R"({"id":"p","method":"ping"})" + "\n");
  EXPECT_EQ(served.Line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  // Returns only when 1000 calls are inside the tool together. A session that ran fewer at once
  // would hang here, since the gate opens only afterwards.
  gate.WaitFor(calls);  // every call is running at once
  gate.Open();
  // Replies leave in any order, hence a set. As the ids differ, a reply sent twice would take the
  // place of another among the 1000 taken, and the sets would not match.
  std::set<std::string> replies;
  for (int i = 0; i < calls; ++i) replies.insert(served.Line());
  std::set<std::string> expected;
  for (int i = 0; i < calls; ++i) {
    // For i = 7 the text is {"n":7.0} with its quotes escaped: the argument reached the tool as a
    // double.
    expected.insert(R"({"id":)" + std::to_string(i) +
                    R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\"n\":)" +
                    std::to_string(i) + R"(.0}","type":"text"}]}})");
  }
  EXPECT_EQ(replies, expected);
  // Nothing may be left over, which rules out a surplus reply after the thousandth.
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST_F(SessionTest, ACallRunOnTheReadingThreadHoldsUpNothingBehindIt) {
  // A host that waits for each reply: the second call is the last line read,
  // so it runs on the thread that read it, and another thread reads on.
  Gate gate;
  const Tool quick = tool("quick", [](const json&) { return Answer{"done", {}}; });
  const Tool held = tool("held", [&](const json&) {
    gate.Wait();
    return Answer{"released", {}};
  });
  Served served({quick, held});
  served.SendLine(callLine("quick"));
  // Taking this reply before sending more lets the next call arrive alone, with no further line
  // waiting behind it.
  EXPECT_EQ(served.Line(), answerLine(R"("done")"));
  served.SendLine(R"({"id":2,"method":"tools/call","params":{"name":"held"}})");
  // Makes sure that the call is already inside the tool before the ping is sent; otherwise both
  // lines might be read together and the ping would prove nothing.
  gate.WaitFor(1);
  served.SendLine(R"({"id":3,"method":"ping"})");
  EXPECT_EQ(served.Line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  served.SendLine(callLine("quick"));
  EXPECT_EQ(served.Line(), answerLine(R"("done")"));
  gate.Open();
  EXPECT_EQ(
      served.Line(),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"released\"","type":"text"}]}})");
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST_F(SessionTest, APingSentWhileACallRunsOnTheReadingThreadIsAnsweredAtOnce) {
  // Each call runs on the thread that read it until the test lets it end; the
  // ping behind it must not wait for it. The bound is far above the
  // millisecond the benchmark holds, so that a loaded machine or a sanitizer
  // cannot break it; a ping that waits for its call never comes back.
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
  const Tool held = tool("held", [&](const json&) {
    std::unique_lock lock(mu);
    // Call number i gets i and waits until released reaches it, so each release frees the call of
    // its own round and no later one. Both counters are guarded by mu.
    const int mine = ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
    return Answer{"released", {}};
  });
  Served served({held});
  // Keeps the start of the session out of the first measurement.
  served.WaitUntilServing();
  constexpr int samples = 20;
  std::vector<std::chrono::steady_clock::duration> waits;
  for (int i = 1; i <= samples; ++i) {
    served.SendLine(callLine("held"));
    {
      std::unique_lock lock(mu);
      // The clock may start only once call i is running; a ping sent earlier could be read before
      // the call occupies its thread.
      changed.wait(lock, [&] { return started == i; });
    }
    const auto sent = std::chrono::steady_clock::now();
    served.SendLine(R"({"id":2,"method":"ping"})");
    EXPECT_EQ(served.Line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    waits.push_back(std::chrono::steady_clock::now() - sent);
    {
      std::lock_guard lock(mu);
      released = i;
      changed.notify_all();
    }
    // Takes the call's reply before the next round, so that the next line read there is the
    // ping's.
    EXPECT_EQ(served.Line(), answerLine(R"("released")"));
  }
  std::sort(waits.begin(), waits.end());
  // waits[10] of 20 sorted times must stay below the bound, so at least eleven pings were quick.
  // Up to nine slow ones, from a busy machine, do not fail the test.
  EXPECT_LT(waits[samples / 2], std::chrono::milliseconds(50))
      << "median of " << samples << " pings sent behind a running call";
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST_F(SessionTest, AnInputThatIsAFileIsServedWhole) {
  const Tool quick = tool("quick", [](const json&) { return Answer{"done", {}}; });
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/session-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Removes the name at once. The open descriptor keeps the contents alive, and no file stays
  // behind if an assertion ends the test early.
  unlink(path);
  const std::string input =
      callLine("quick") + "\n" + R"({"id":2,"method":"ping"})" + "\n" + callLine("quick") + "\n";
  ASSERT_EQ(write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Writing left the offset at the end of the file; without going back, the session would find its
  // input already ended.
  lseek(file, 0, SEEK_SET);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Runs the session on this thread, with nobody reading the output meanwhile. That works because
  // the three short replies fit into the pipe.
  const Error err = ServeOn("", {quick}, file, out[1]);
  EXPECT_FALSE(err) << err.message();
  // The read below can reach the end of the output only when the write end is closed.
  close(out[1]);
  const std::string written = sys::ReadAtMost(out[0], maxLine).bytes;
  close(out[0]);
  close(file);
  // Replies may leave in any order.
  std::multiset<std::string> lines;
  // Splits at each LF and stops when none is left, so a last line without its LF would be missing
  // from the result and fail the comparison.
  for (std::size_t start = 0, lf; (lf = written.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    lines.insert(written.substr(start, lf - start));
  }
  // The two calls have identical replies; a plain set would hide the loss of one of them.
  EXPECT_EQ(lines, (std::multiset<std::string>{answerLine(R"("done")"), answerLine(R"("done")"),
                                               R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

TEST_F(SessionTest, AClosedOutputDropsRepliesButServingGoesOn) {
  // Atomic because calls may run on several threads at once.
  std::atomic<int> runs{0};
  const Tool counted = tool("counted", [&](const json&) {
    ++runs;
    return Answer{"done", {}};
  });
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Closes the only reading end before serving starts, so every write to the output fails from the
  // first reply on.
  close(out[0]);
  std::string input;
  for (int i = 0; i < 50; ++i) {
    input += callLine("counted") + "\n" +
             R"({"id":2,"method":"mesh/event","params":{"envelope":{"key":"a"}}})" + "\n" +
             R"({"id":3,"method":"ping"})" + "\n";
  }
  // Writes from a second thread, which can wait for room while the session reads. The input need
  // not fit into the pipe this way.
  std::thread feed([&] {
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Ends the input; ServeOn would otherwise wait for more lines.
    close(in[1]);
  });
  const Error err = ServeOn("", {counted}, in[0], out[1]);
  feed.join();
  // Calls may still be running when ServeOn returns. They use runs and the output's descriptor, so
  // they must end before the count is read and the descriptors are closed.
  waitForTasks();
  EXPECT_FALSE(err) << err.message();
  // All 50 calls ran although none of their replies could be delivered, and the failed writes are
  // not reported as an error of the session.
  EXPECT_EQ(runs.load(), 50);
  close(in[0]);
  close(out[1]);
}

TEST_F(SessionTest, TheHostsOutputIsServedAndLeftAsItWas) {
  // The writer waits for room without blocking, but the host's own
  // description of its output (shared with whoever else holds it) stays
  // blocking: a pipe and a socket.
  const Tool hello = tool("hello", [](const json&) { return Answer{"hi", {}}; });
  for (const bool socket : {false, true}) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // Either way out[0] is the end the test reads and out[1] the end the session writes to.
    ASSERT_EQ(
        socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) : pipe2(out, O_CLOEXEC),
        0);
    const std::string input =
        std::string(R"({"id":1,"method":"ping"})") + "\n" + callLine("hello") + "\n";
    // Writes all the input before anyone reads it, which is fine for two short lines that fit into
    // the pipe.
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    const Error err = ServeOn("", {hello}, in[0], out[1]);
    EXPECT_FALSE(err) << err.message();
    // O_NONBLOCK belongs to the open file description and not to the descriptor, so setting it
    // through a duplicate would show here too. The check has to come before out[1] is closed.
    EXPECT_EQ(fcntl(out[1], F_GETFL) & O_NONBLOCK, 0) << (socket ? "socket" : "pipe");
    close(in[0]);
    close(out[1]);
    const std::string got = sys::ReadAtMost(out[0], maxLine).bytes;
    close(out[0]);
    EXPECT_EQ(got, std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n" +
                       answerLine(R"("hi")") + "\n")
        << (socket ? "socket" : "pipe");
  }
}

TEST_F(SessionTest, LinesEndAtLfWithOrWithoutCr) {
  Served served(bundle());
  // One write holds a line ending in CR LF, one ending in LF, and two blank lines, one of them a
  // lone CR LF. The blank lines draw nothing.
  served.Send("{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\n\r\n\n");
  // The last line has a CR but no LF. The end of the input completes it, and the CR is dropped
  // like that of a full line end.
  served.Send("{\"id\":3,\"method\":\"ping\"}\r");
  EXPECT_EQ(served.Finish(), (Lines{R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                    R"({"id":2,"jsonrpc":"2.0","result":{}})",
                                    R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_FALSE(served.Result());
}

// A ping line of exactly size bytes before its line end.
std::string pingOfSize(std::size_t size, int id) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
  // The 2 stands for the closing quote and brace. With a one-digit id the text so far has 31
  // bytes, so a size of 100 gets 67 letters. The subtraction is unsigned, so size must be at least
  // 33 here.
  line += std::string(size - line.size() - 2, 'x');
  return line + "\"}";
}

TEST_F(SessionTest, ALineMayHoldUpTo16MiBWithItsLineEnd) {
  Served served(bundle());
  // 3 MiB is far more than a pipe holds by default, so the line arrives in pieces and has to be
  // put together again.
  served.SendLine(pingOfSize(3 << 20, 1));
  served.SendLine(R"({"id":2,"method":"ping"})");
  // 16777215 bytes and the LF make exactly 16 MiB, the longest line still served.
  served.SendLine(pingOfSize((1 << 24) - 1, 3));
  served.Send(R"({"id":4,"method":"ping"})");
  EXPECT_EQ(served.Finish(), (Lines{R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                    R"({"id":2,"jsonrpc":"2.0","result":{}})",
                                    R"({"id":3,"jsonrpc":"2.0","result":{}})",
                                    R"({"id":4,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_FALSE(served.Result()) << served.Result().message();
}

TEST_F(SessionTest, ALongerLineEndsTheSessionWithAnError) {
  Served served(bundle());
  served.SendLine(R"({"id":1,"method":"ping"})");
  // One byte more than the longest allowed line. It draws no reply, but the ping before it is
  // still answered, and the reason is found in Result.
  served.SendLine(pingOfSize(1 << 24, 2));
  EXPECT_EQ(served.Finish(), Lines{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(served.Result().message(),
            "an input line is too long: more than 16777215 bytes before its line end");
}

TEST_F(SessionTest, NoTextOfAJsonCorpusBreaksTheSession) {
  // JSON_TEST_SUITE is a macro that the build must define as the corpus directory.
  const std::filesystem::path corpus = JSON_TEST_SUITE;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus << " is missing";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    const std::string text = meshtest::readFile(entry.path());
    // A file may contain LFs and then counts as several lines, each of which may or may not draw a
    // reply. Hence only the last reply is compared, that of the ping sent afterwards.
    const Lines out = Exchange(bundle(), {text, R"({"id":"after","method":"ping"})"});
    ASSERT_FALSE(out.empty()) << entry.path();
    EXPECT_EQ(out.back(), R"({"id":"after","jsonrpc":"2.0","result":{}})") << entry.path();
    for (const std::string& line : out) {
      // The false turns exceptions off: text that does not parse gives a discarded value, for
      // which is_object is false, so the check below fails with the file's name.
      const json reply = json::parse(line, nullptr, false);
      EXPECT_TRUE(reply.is_object() && reply.contains("jsonrpc")) << entry.path() << ": " << line;
    }
  }
  // Guards against passing on a corpus that is empty or only partly there.
  EXPECT_GT(files, 300);
}

TEST_F(SessionTest, AReplyTooLongForALineIsReplacedByAnErrorThatSaysSo) {
  // An answer of n letters makes a reply line n bytes longer than an empty one.
  const std::size_t fits = maxLine - answerLine(R"("")").size();
  const auto letters = [](const json& arguments) {
    // Numbers reach the tool as doubles, so n is read as one and then converted; counts of this
    // size are exact in a double.
    return Answer{std::string(static_cast<std::size_t>(arguments.at("n").get<double>()), 'x'), {}};
  };
  const auto n = [](std::size_t count) { return R"({"n":)" + std::to_string(count) + "}"; };
  const Lines out = Exchange({tool("letters", letters)}, {callLine("letters", n(fits))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), maxLine);
  EXPECT_EQ(out[0], answerLine('"' + std::string(fits, 'x') + '"'));
  EXPECT_EQ(
      Exchange({tool("letters", letters)}, {callLine("letters", n(fits + 1))}),
      Lines{
          R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"the answer of letters is too long to send: its line would hold 16777216 bytes, and a line holds at most 16777215","type":"text"}],"isError":true}})"});

  // Replies of the read loop: an error naming a method that swells when it
  // is escaped, and a reply whose id alone is too long to echo.
  const std::string method(3'000'000, '<');
  const std::size_t errorLine =
      (R"({"error":{"code":-32601,"message":"no "},"id":4,"jsonrpc":"2.0"})" + method).size() +
      5 * method.size();
  const std::string id = '"' + method + '"';
  // In the second reply the id takes 6 * 3000000 + 2 bytes with its quotes, the frame around it 33
  // and the empty result 2, which makes 18000037. The error that replaces it has a null id,
  // because echoing the real one would be too long again; the first error can keep its id 4.
  EXPECT_EQ(
      Exchange(bundle(), {R"({"id":4,"method":")" + method + '"' + "}",
                          R"({"id":)" + id + R"(,"method":"ping"})"}),
      (Lines{
          R"({"error":{"code":-32603,"message":"the reply is too long to send: its line would hold )" +
              std::to_string(errorLine) +
              R"( bytes, and a line holds at most 16777215"},"id":4,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32603,"message":"the reply is too long to send: its line would hold )" +
              std::to_string(6 * method.size() + 2 + 33 + 2) +
              R"( bytes, and a line holds at most 16777215"},"id":null,"jsonrpc":"2.0"})"}));
}

TEST_F(SessionTest, EveryRequestIsAnsweredOnceWhateverItsWorkDoes) {
  Served served({});
  // The ping's round trip ensures that currentChannel and currentTasks below refer to this
  // session.
  served.WaitUntilServing();
  const std::shared_ptr<channel> held = currentChannel();
  taskPool& tasks = *currentTasks();
  // Work that drops its handle, that throws, and that answers.
  tasks.Start({replyHandle(held, "1", "tools/call"), [](replyHandle) {}});
  // The exception's text does not reach the host: the reply is the same one as for a dropped
  // handle, with the method's name in it.
  tasks.Start({replyHandle(held, "2", "mesh/event"),
               [](replyHandle) { throw std::runtime_error("lost"); }});
  tasks.Start({replyHandle(held, "3", "mesh/state"),
               [](replyHandle reply) { std::move(reply).Reply("{}"); }});
  // The three tasks may end in any order.
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) got.insert(served.Line());
  EXPECT_EQ(
      got,
      (std::set<std::string>{
          R"({"error":{"code":-32603,"message":"tools/call ended without an answer"},"id":1,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32603,"message":"mesh/event ended without an answer"},"id":2,"jsonrpc":"2.0"})",
          R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST_F(SessionTest, AnAnswerThatATaskAwaitsIsReadAtTheTaskLimit) {
  // One task at a time: the asking task gives its place back while it waits,
  // so the read loop still starts the next call and reads the answer.
  const Tool asks = tool("asks", [](const json&) {
    // Sends a request to the host and blocks this task until the answer comes or 30 seconds have
    // passed. If the task kept its place meanwhile, a limit of one would leave hello unable to
    // start.
    const Result<answer> got = request(*currentChannel(), "host/ask", "", std::chrono::seconds(30));
    // Result is the answer's raw JSON text, here "yes" with its quotes. Returned as a string it is
    // quoted again, and once more by the reply line.
    return Answer{got.err ? got.err.message() : got.value.Result, {}};
  });
  const Tool hello = tool("hello", [](const json&) { return Answer{"hi", {}}; });
  Served served({asks, hello}, "", serveSettings{.taskLimit = 1});
  served.SendLine(callLine("asks"));
  // The first line out is the session's own request, not a reply, since asks cannot end before it
  // is answered.
  const json asked = json::parse(served.Line());
  served.SendLine(R"({"id":2,"method":"tools/call","params":{"name":"hello"}})");
  EXPECT_EQ(served.Line(),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"hi\"","type":"text"}]}})");
  // dump keeps the quotes of the id, which must come back as the same text.
  served.SendLine(R"({"id":)" + asked["id"].dump() + R"(,"result":"yes"})");
  EXPECT_EQ(served.Line(), answerLine(R"("\"yes\"")"));
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST_F(SessionTest, AnswersReachTheRequestWaitingUnderTheirTextId) {
  Served served({});
  served.WaitUntilServing();
  channel& c = *currentChannel();

  Result<answer> answered;
  // request blocks until it is answered, so it runs on a thread of its own while this one plays
  // the host.
  std::thread asking(
      [&] { answered = request(c, "host/ask", R"({"q":1})", std::chrono::seconds(60)); });
  const json asked = json::parse(served.Line());
  ASSERT_TRUE(asked["id"].is_string()) << asked;
  EXPECT_EQ(asked["method"], "host/ask");
  EXPECT_EQ(asked["params"], json({{"q", 1}}));
  const std::string id = asked["id"].get<std::string>();
  // Answers under other ids, or with the id as a number, reach nobody.
  served.SendLine(R"({"id":"other","result":1})");
  // Sends what follows the dash in the id, without quotes. Even if the digits match, a number is
  // not the text id under which the request waits.
  served.SendLine(R"({"id":)" + id.substr(id.find('-') + 1) + R"(,"result":2})");
  // RESULT is recognised in any letter case. Result and error are both handed over, and the result
  // keeps its text as sent, with the blank before the colon.
  served.SendLine(R"({"id":")" + id + R"(","RESULT":{"a" : 3},"error":{"code":1,"message":"no"}})");
  // answered is written by the other thread and may be read only after the join.
  asking.join();
  EXPECT_EQ(answered.value.Result, R"({"a" : 3})");
  EXPECT_EQ(answered.err.message(), "no");

  // An answer that comes after its request gave up is dropped.
  const Result<answer> late = request(c, "host/ask", "", std::chrono::milliseconds(1));
  EXPECT_EQ(late.err.message(), "the host did not answer host/ask in time");
  const json second = json::parse(served.Line());
  served.SendLine(R"({"id":)" + second["id"].dump() + R"(,"result":{}})");
  // The late answer draws no reply and does not disturb the end of the session.
  EXPECT_EQ(served.Finish(), Lines{});
}

}  // namespace
}  // namespace stdio
