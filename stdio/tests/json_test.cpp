// Reading and writing JSON text: the validating scanner, the echo of raw
// values, member-name matching, and the writer of the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "stdio/jsonread.h"
#include "stdio/toolserver.h"

namespace stdio {
namespace {

using json = nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReadTest, ValidAgreesWithTheCorpus) {
  const std::filesystem::path corpus = std::filesystem::path(STDIO_TESTDATA) / "JSONTestSuite";
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << corpus << " is missing";
  std::set<std::string> disagreeing;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (name[0] != 'y' && name[0] != 'n') continue;
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    if (jsonread::Valid(text) != (name[0] == 'y')) disagreeing.insert(name);
  }
  EXPECT_EQ(disagreeing, std::set<std::string>{});
  EXPECT_GT(files, 250);
  // Bytes that are not UTF-8 inside strings read as U+FFFD instead of
  // making the text invalid.
  EXPECT_TRUE(jsonread::Valid("[\"\xff\xed\xa0\x80\xc0\xaf\"]"));
}

TEST(JsonReadTest, NestingIsBoundedWithoutRecursion) {
  EXPECT_TRUE(jsonread::Valid(nested(jsonread::maxDepth)));
  EXPECT_FALSE(jsonread::Valid(nested(jsonread::maxDepth + 1)));
  EXPECT_FALSE(jsonread::Valid(std::string(1'000'000, '[')));
  EXPECT_FALSE(jsonread::Valid(std::string(1'000'000, '{')));
}

TEST(JsonReadTest, CompactKeepsTheValueAndWritesItForTheWire) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1.50", "1.50"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {" {\"a\" :\t[1 ,\r\n 2] , \"b c\":\"d e\"} ", R"({"a":[1,2],"b c":"d e"})"},
      {R"("<>&\u003c\n\"")", R"("\u003c\u003e\u0026\u003c\n\"")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"\xff\xc3\x28\xed\xa0\x80\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud83d\ude00 \udc00 \ud800\u0041")", R"("\ud83d\ude00 \udc00 \ud800\u0041")"},
  };
  for (const auto& [raw, wire] : cases) EXPECT_EQ(jsonread::Compact(raw), wire) << raw;
}

TEST(JsonReadTest, UnquoteReadsBadBytesAndLoneSurrogatesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"a\xffz\xe2\x82\"", "a" + fffd + "z" + fffd + fffd},
      // Overlong forms and code points past U+10FFFF: one U+FFFD per byte.
      {"\"\xc0\xaf\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd + fffd + fffd},
  };
  for (const auto& [quoted, text] : cases) EXPECT_EQ(jsonread::Unquote(quoted), text) << quoted;
}

TEST(JsonReadTest, NamesMatchWithoutRegardToLetterCase) {
  struct Case {
    std::string quoted;
    std::string field;
    bool matches;
  };
  const std::vector<Case> cases{
      {R"("id")", "id", true},
      {R"("ID")", "id", true},
      {R"("Id")", "id", true},
      {R"("\u0049D")", "id", true},
      {R"("ids")", "id", false},
      {R"("i")", "id", false},
      {"\"\xe2\x84\xaa"
       "ey\"",
       "key", true},                          // KELVIN SIGN
      {"\"param\xc5\xbf\"", "params", true},  // LATIN SMALL LETTER LONG S
      {"\"\xc4\xb0"
       "d\"",
       "id", false},  // dotted capital I is no i
      {"\"i\xff\"", "id", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonread::NameMatches(c.quoted, c.field), c.matches) << c.quoted;
  }
}

TEST(MarshalTest, WritesCompactTextWithTheWiresEscapes) {
  EXPECT_EQ(Marshal(json{{"b", 1}, {"a", {{"d", -32602}, {"c", "x"}}}}),
            R"({"a":{"c":"x","d":-32602},"b":1})");
  EXPECT_EQ(Marshal(nlohmann::ordered_json{{"b", 1}, {"a", nullptr}}), R"({"b":1,"a":null})");
  EXPECT_EQ(Marshal(json("<a href='x'>&</a>")), R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(Marshal(json("\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa")),
            "\"\\u2028|\\u2029|\xe2\x80\xaa\"");
  EXPECT_EQ(Marshal(json("a\xff\x62")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(Marshal(json{{"\xff<", "\x01"}}), "{\"\xEF\xBF\xBD\\u003c\":\"\\u0001\"}");
}

}  // namespace
}  // namespace stdio
