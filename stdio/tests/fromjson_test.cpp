// Reading JSON from outside into records: the lenient parse, the field
// mapper with the wording of its errors, and the raw reading of an object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "stdio/json.h"

namespace stdio {
namespace {

using json = nlohmann::json;

// The first letter of a corpus file's name is its verdict: y must parse, n must be refused, and
// any other file is skipped. Disagreeing names are gathered in a set rather than asserted one by
// one, so a single run lists them all.
TEST(ParseLenientTest, AgreesWithTheCorpusAndWithAStrictParser) {
  const std::filesystem::path corpus = JSON_TEST_SUITE;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus << " is missing";
  std::set<std::string> disagreeing;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (name[0] != 'y' && name[0] != 'n') continue;
    // Binary mode and istreambuf_iterator, which skips no whitespace, hand the parser the exact
    // bytes of the file, invalid UTF-8 included.
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    const std::optional<json> lenient = ParseLenient(text);
    if (lenient.has_value() != (name[0] == 'y')) disagreeing.insert(name);
    // Where a strict parser reads the text too, both give the same tree.
    const json strict = json::parse(text, nullptr, false);
    // With exceptions off, a failed strict parse gives a discarded value instead of throwing. A
    // file that only one of the parsers reads is therefore judged by its name alone.
    if (lenient && !strict.is_discarded() && *lenient != strict) disagreeing.insert(name);
  }
  EXPECT_EQ(disagreeing, std::set<std::string>{});
}

// The leniency is about values: a bad byte or lone surrogate becomes U+FFFD, an overflowing number
// null, an underflowing one 0.0, and the last of two equal names wins. 18446744073709551615 stays
// an unsigned integer, while one more becomes a floating-point number.
TEST(ParseLenientTest, ReadsWhatAStrictParserRefusesAsTheWireDoes) {
  const std::pair<std::string, json> cases[] = {
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {R"(["\ud800x", "\udc00"])", json::array({"\xEF\xBF\xBDx", "\xEF\xBF\xBD"})},
      {R"([1e400, -1E+999, 1e-400])", json::array({nullptr, nullptr, 0.0})},
      {R"({"a": 1, "a": 2})", json{{"a", 2}}},
      {" [18446744073709551615, -9223372036854775808, 18446744073709551616] ",
       json::array({18446744073709551615ULL, INT64_MIN, 18446744073709551616.0})},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<json> got = ParseLenient(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
    // Equality compares numbers across kinds, so 0 would pass for 0.0; the dumped texts tell them
    // apart.
    EXPECT_EQ(got->dump(), want.dump()) << text << ": the kinds of its numbers";
  }
  // Broken grammar is still refused: no value at all, a trailing comma, a name without a value,
  // text after the value, a raw tab inside a string.
  for (const std::string text : {"", "[1,]", "{\"a\"}", "[1] 2", "\"\t\""}) {
    EXPECT_FALSE(ParseLenient(text)) << text;
  }
  // 10000 levels are the deepest nesting accepted. The million unclosed brackets are invalid at
  // any depth; what counts is that the call returns false instead of exhausting the stack.
  EXPECT_TRUE(ParseLenient(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(ParseLenient(std::string(10001, '[') + std::string(10001, ']')));
  EXPECT_FALSE(ParseLenient(std::string(1'000'000, '[')));
}

struct Hop {
  std::string dev;
};

// The mapper tests false for a value that is no object, and then no member is looked up.
bool from_json(std::string_view j, Hop& hop, JSONPath& path) {
  ObjectMapper o(j, path);
  return o && o.map("dev", hop.dev);
}

// The metric starts at -1 so that a member that was absent or null shows in the result as
// untouched, distinct from a 0 that was read.
struct Route {
  std::string link;
  std::int64_t metric = -1;
  std::vector<std::string> servers;
  std::vector<Hop> hops;
};

// The chain stops at the first member that fails, so later fields keep their defaults and path
// holds that member's error.
bool from_json(std::string_view j, Route& route, JSONPath& path) {
  ObjectMapper o(j, path);
  return o && o.map("link", route.link) && o.map("metric", route.metric) &&
         o.map("servers", route.servers) && o.map("hops", route.hops);
}

// The route read from text, written back as one line, or the error.
std::string readRoute(const std::string& text) {
  // Each list element is followed by a semicolon, so an empty one stays visible: the servers
  // [null,"x"] come out as [;x;].
  Route route;
  JSONPath path("the route");
  if (!IsJSON(text)) return "not JSON";
  if (!from_json(text, route, path)) return "error: " + path.err().message();
  std::string line = route.link + " " + std::to_string(route.metric) + " [";
  for (const auto& server : route.servers) line += server + ";";
  line += "] [";
  for (const auto& hop : route.hops) line += hop.dev + ";";
  return line + "]";
}

// The cases pin the wording of errors as well as the values. A failure inside a hop is reported as
// "dev" of the route, without the element's position. An integer past the signed 64-bit range is
// refused, not wrapped, and -0 reads as 0.
TEST(ObjectMapperTest, MapsMembersAsTheWireMatchesNames) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"link":"a","metric":7,"servers":["x","y"],"hops":[{"dev":"b"}]})", "a 7 [x;y;] [b;]"},
      {R"({"other":1})", " -1 [] []"},
      {R"({"link":null,"metric":null,"servers":null,"hops":null})", " -1 [] []"},
      {R"({"servers":[null,"x"],"hops":[null,{"dev":"c"}]})", " -1 [;x;] [;c;]"},
      {R"({"LINK":"folded"})", "folded -1 [] []"},
      {"{\"lin\xe2\x84\xaa\":\"kelvin\"}", "kelvin -1 [] []"},
      // Matched as the tool channel matches a message's members: in order,
      // the last of a name in any letter case winning, null changing
      // nothing, and every one of them of the right kind.
      {R"({"LINK":"folded","link":"exact","Link":"folded too"})", "folded too -1 [] []"},
      {R"({"link":"a","LINK":null})", "a -1 [] []"},
      {R"({"hops":[{"dev":"a","DEV":"b"}]})", " -1 [] [b;]"},
      {R"({"hops":[{"DEV":"b","dev":"a"}]})", " -1 [] [a;]"},
      {R"({"LINK":5,"link":"x"})", "error: \"link\" of the route is not a text"},
      {" { \"metric\" : -0 , \"servers\" : [ \"\\u0041\" , null ] } ", " 0 [A;;] []"},
      {R"({"metric":18446744073709551615})", "error: \"metric\" of the route is not an integer"},
      {R"({"metric":-3})", " -3 [] []"},
      {R"({"metric":2.5})", "error: \"metric\" of the route is not an integer"},
      {R"({"link":5})", "error: \"link\" of the route is not a text"},
      {R"({"servers":"x"})", "error: \"servers\" of the route is not a list"},
      {R"({"servers":[1]})", "error: \"servers\" of the route is not a list of texts"},
      {R"({"hops":["b"]})", "error: \"hops\" of the route is not a list of objects"},
      {R"({"hops":[{"dev":"a"},{"dev":1}]})", "error: \"dev\" of the route is not a text"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(readRoute(text), want) << text;

  // Called directly, because readRoute would ask path for a message, and the point here is that a
  // refused non-object leaves none.
  Route route;
  JSONPath path("the route");
  EXPECT_FALSE(from_json("[]", route, path)) << "an array is no record";
  EXPECT_FALSE(path.err()) << "the caller words what the value should have been";
}

// A member comes back as its raw text, with its quotes and inner spaces. An empty string is thus
// two quote characters, which differs from nullopt for a member that is absent.
TEST(RawObjectTest, HandsMembersOnAsTheyWereWritten) {
  const RawObject reply(R"({"result": { "a" : [1, 2] }, "Result": "second", "error": ""})");
  EXPECT_TRUE(reply.IsObject());
  EXPECT_EQ(reply.Member("result"), R"("second")") << "the last of a name, in any letter case";
  EXPECT_EQ(reply.Member("error"), R"("")");
  EXPECT_EQ(reply.Member("absent"), std::nullopt);
  EXPECT_EQ(RawObject(R"({"r":{ "a" : 1 }})").Member("r"), R"({ "a" : 1 })");

  // The columns are the text, whether it is JSON, and whether it is an object. The last two texts
  // begin with a readable member a, yet yield nothing, since the text as a whole is invalid.
  for (const auto& [text, isJSON, object] :
       {std::tuple{"[]", true, false}, std::tuple{" \"x\" ", true, false},
        std::tuple{"{\"a\":1", false, false}, std::tuple{"{\"a\":1} x", false, false}}) {
    const RawObject read(text);
    EXPECT_EQ(read.IsJSON(), isJSON) << text;
    EXPECT_EQ(read.IsObject(), object) << text;
    EXPECT_EQ(read.Member("a"), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace stdio
