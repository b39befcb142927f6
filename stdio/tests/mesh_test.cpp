// The mesh's own requests: topic matching, events delivered to listeners,
// state changes delivered to watches.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "served.h"
#include "stdio/toolserver.h"

namespace stdio {
namespace {

using meshtest::Exchange;
using meshtest::Served;
using Lines = std::vector<std::string>;

// Both strings split at dots, and the rows pin each wildcard: "*" takes exactly one segment, even
// an empty one, so "a.*" matches "a." but "a.*.c" does not match "a.c". "**" may take none, so
// "a.**.z" matches "a.z". A star beside other characters is literal, and case counts.
TEST(TopicMatchesTest, FollowsTheSegmentRules) {
  struct Case {
    std::string pattern;
    std::string key;
    bool matches;
  };
  const std::vector<Case> cases{
      {"a.b.c", "a.b.c", true},
      {"a.b", "a.b.c", false},
      {"a.b.c", "a.b", false},
      {"a.*.c", "a.x.c", true},
      {"a.*.c", "a.c", false},
      {"a.**", "a", true},
      {"a.**", "a.x.y", true},
      {"a.#", "a.x", true},
      {"a.**.z", "a.z", true},
      {"a.**.z", "a.x.y.z", true},
      {"a.**.z", "a.x.y", false},
      {"**", "", true},
      {"*", "", true},
      {"*", "a.b", false},
      {"a.*", "a.", true},
      {"", "", true},
      {"", "a", false},
      {"A.b", "a.b", false},
      {"a*", "ab", false},
      {"a*", "a*", true},
      // Beyond the table: empty segments and wildcards in a row.
      {"a..b", "a..b", true},
      {"a.*.b", "a..b", true},
      {"**.**", "x.y", true},
      {"#.b.#", "a.b.c.b", true},
      {"**.c", "a.b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopicMatches(c.pattern, c.key), c.matches) << c.pattern << " / " << c.key;
  }
}

// Pastes id and params in as raw JSON, so a string id would need its own quotes. An empty argument
// leaves the member out: event("9", "") gives {"method":"mesh/event","id":9}.
std::string event(const std::string& id, const std::string& params) {
  std::string line = R"({"method":"mesh/event")";
  if (!id.empty()) line += R"(,"id":)" + id;
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + "}";
}

std::string state(const std::string& id, const std::string& params) {
  std::string line = R"({"method":"mesh/state")";
  if (!id.empty()) line += R"(,"id":)" + id;
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + "}";
}

// The message member only; the cases splice it in after the error code. Whole reply lines are
// compared as text, so the order of members matters.
const std::string noEnvelope = R"("message":"mesh/event carries no envelope")";
const std::string noWatch = R"("message":"mesh/state names no watch of this bundle")";

// An event nobody listens for still succeeds, while a state change needs a watch of that name. A
// null envelope, an empty key and a node that is not a string all get the same error, and an
// unknown member such as "x" is ignored. A request without an id is answered too, with a null id.
TEST(MeshRequestTest, WithoutListenersOrWatches) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {event("9", R"({"envelope":{"key":"a.b"}})"), R"({"id":9,"jsonrpc":"2.0","result":{}})"},
      {event("", R"({"envelope":{"key":"a.b"}})"), R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {event("9", ""), R"({"error":{"code":-32602,)" + noEnvelope + R"(},"id":9,"jsonrpc":"2.0"})"},
      {event("9", R"({"envelope":null})"),
       R"({"error":{"code":-32602,)" + noEnvelope + R"(},"id":9,"jsonrpc":"2.0"})"},
      {event("9", R"({"envelope":{"key":""}})"),
       R"({"error":{"code":-32602,)" + noEnvelope + R"(},"id":9,"jsonrpc":"2.0"})"},
      {event("9", R"({"envelope":{"key":"a","node":5}})"),
       R"({"error":{"code":-32602,)" + noEnvelope + R"(},"id":9,"jsonrpc":"2.0"})"},
      {event("9", R"({"envelope":{"key":"a"},"x":[1]})"),
       R"({"id":9,"jsonrpc":"2.0","result":{}})"},
      {event("", "[]"),
       R"({"error":{"code":-32602,)" + noEnvelope + R"(},"id":null,"jsonrpc":"2.0"})"},
      {state("10", R"({"watch":"w","change":{}})"),
       R"({"error":{"code":-32602,)" + noWatch + R"(},"id":10,"jsonrpc":"2.0"})"},
      {state("10", ""), R"({"error":{"code":-32602,)" + noWatch + R"(},"id":10,"jsonrpc":"2.0"})"},
      {state("", R"({"watch":"w"})"),
       R"({"error":{"code":-32602,)" + noWatch + R"(},"id":null,"jsonrpc":"2.0"})"},
  };
  // Each case gets a session of its own, and all of its output is compared, so a second reply line
  // would fail as well.
  for (const Case& c : cases) EXPECT_EQ(Exchange({}, {c.in}), Lines{c.out}) << c.in;
}

// What the handlers of a test were called with, in order.
class Calls {
 public:
  // Handlers run on the server's threads while the test's thread calls Take, hence the lock.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Empties the list as it returns it, so each expectation sees only the calls since the previous
  // Take. Read the reply first: it comes after the handlers have returned.
  Lines Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;  // guards calls_
  Lines calls_;
};

TEST(MeshRequestTest, MatchingListenersRunInOrderUntilOneFails) {
  Served served({});
  served.WaitUntilServing();
  Calls calls;
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda. The
  // listener outlives the call to listen, so it copies name and failOn and refers only to calls,
  // which lives until the test ends.
  const auto listen = [&](const std::string& pattern, const std::string& name,
                          const std::string& failOn) {
    ASSERT_TRUE(AddListener(pattern, [&calls, name, failOn](const Envelope& e) {
      calls.Add(name + " " + e.Key);
      // A default Error means success. An empty failOn never equals a key here, since an event
      // with an empty key is refused before it reaches a listener.
      return e.Key == failOn ? Error::New(name + " failed <on> " + e.Key) : Error();
    }));
  };
  listen("a.*", "first", "a.bad");
  listen("x.y", "other", "");
  listen("a.#", "second", "");

  served.SendLine(event("1", R"({"envelope":{"key":"a.bad"}})"));
  EXPECT_EQ(
      served.Line(),
      R"({"error":{"code":-32000,"message":"first failed \u003con\u003e a.bad"},"id":1,"jsonrpc":"2.0"})");
  // "a.#" matches a.bad too, but the failure of "first" stops the event before "second" runs.
  EXPECT_EQ(calls.Take(), Lines{"first a.bad"});

  served.SendLine(event("2", R"({"envelope":{"key":"a.good"}})"));
  EXPECT_EQ(served.Line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(calls.Take(), (Lines{"first a.good", "second a.good"}));

  served.SendLine(event("3", R"({"envelope":{"key":"q"}})"));
  EXPECT_EQ(served.Line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(calls.Take(), Lines{});
  // Nothing is left over, so each request had exactly one reply.
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST(MeshRequestTest, HandlersReceiveTheDecodedRecords) {
  Served served({});
  served.WaitUntilServing();
  // The handlers run on the server's threads: what they saw is taken under a
  // lock, since the reply read through the pipe orders nothing for the
  // thread sanitizer when the channel writes through a description of its own.
  std::mutex seen;
  Envelope gotSeen;
  ASSERT_TRUE(AddListener("**", [&](const Envelope& e) {
    const std::lock_guard lock(seen);
    gotSeen = e;
    return Error();
  }));
  served.SendLine(event("1", R"({"ENVELOPE":{"key":"k.1","node":"n\u00e9","body":{"x" : [1]},)"
                             R"("headers":{"b":"2","a":null,"c":"\ud800"}}})"));
  EXPECT_EQ(served.Line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  const Envelope got = [&] {
    const std::lock_guard lock(seen);
    return gotSeen;
  }();
  EXPECT_EQ(got.Key, "k.1");
  EXPECT_EQ(got.Node, "n\xC3\xA9");
  EXPECT_EQ(got.Body, R"({"x" : [1]})");
  EXPECT_EQ(got.Headers,
            (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}, {"c", "\xEF\xBF\xBD"}}));

  StateChange changeSeen;
  ASSERT_TRUE(SetWatch("w", [&](const StateChange& s) {
    const std::lock_guard lock(seen);
    changeSeen = s;
    return s.Op == "fail" ? Error::New("watch failed") : Error();
  }));
  // The revision is 2^64 - 1, the largest unsigned 64-bit value, which a detour through a double
  // would round.
  served.SendLine(state("2", R"({"watch":"w","change":{"state":"s","key":"k","op":"put",)"
                             R"("value":"v","revision":18446744073709551615,"current":true}})"));
  EXPECT_EQ(served.Line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  const StateChange change = [&] {
    const std::lock_guard lock(seen);
    return changeSeen;
  }();
  EXPECT_EQ(change.State, "s");
  EXPECT_EQ(change.Key, "k");
  EXPECT_EQ(change.Op, "put");
  // The value is kept as JSON text, so a string still has its quotes.
  EXPECT_EQ(change.Value, R"("v")");
  EXPECT_EQ(change.Revision, 18446744073709551615u);
  EXPECT_TRUE(change.Current);

  // A member of the wrong kind is not reported: the rest still arrives.
  served.SendLine(state("3", R"({"watch":"w","change":{"op":"fail","revision":-1}})"));
  // The watch's own error shows that op arrived as "fail" although the revision of -1 was
  // unusable.
  EXPECT_EQ(served.Line(),
            R"({"error":{"code":-32000,"message":"watch failed"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(served.Finish(), Lines{});
}

TEST(MeshRequestTest, AWatchNamedWithoutAChangeIsNotCalled) {
  Served served({});
  served.WaitUntilServing();
  std::atomic<int> called{0};
  ASSERT_TRUE(SetWatch("w", [&](const StateChange&) {
    ++called;
    return Error();
  }));
  // The change is absent, then null, then present but for the unknown watch "v"; all three get the
  // same error.
  for (const char* params :
       {R"({"watch":"w"})", R"({"watch":"w","change":null})", R"({"watch":"v","change":{}})"}) {
    served.SendLine(state("10", params));
    EXPECT_EQ(served.Line(),
              R"({"error":{"code":-32602,)" + noWatch + R"(},"id":10,"jsonrpc":"2.0"})");
  }
  EXPECT_EQ(served.Finish(), Lines{});
  // Read after Finish has waited for the tasks, so a late call would be counted too.
  EXPECT_EQ(called.load(), 0);
}

TEST(MeshRequestTest, AListenerAddedWhileAnEventRunsMissesThatEvent) {
  Served served({});
  served.WaitUntilServing();
  Calls calls;
  ASSERT_TRUE(AddListener("e", [&](const Envelope& e) {
    calls.Add("adding " + e.Key);
    if (e.Key != "e") return Error();
    // Registering from inside a running handler must neither block nor change the set of listeners
    // this event goes to.
    AddListener("e", [&](const Envelope& late) {
      calls.Add("late " + late.Key);
      return Error();
    });
    return Error();
  }));
  // The reply comes after every handler has returned.
  served.SendLine(event("1", R"({"envelope":{"key":"e"}})"));
  EXPECT_EQ(served.Line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(calls.Take(), Lines{"adding e"});
  served.SendLine(event("2", R"({"envelope":{"key":"e"}})"));
  EXPECT_EQ(served.Line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The second event runs the first handler again, which adds another "late" listener; that one
  // misses this event in turn, so "late e" appears once, not twice.
  EXPECT_EQ(calls.Take(), (Lines{"adding e", "late e"}));
  EXPECT_EQ(served.Finish(), Lines{});
}

}  // namespace
}  // namespace stdio
