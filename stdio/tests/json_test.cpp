// Reading and writing JSON text: the validating scanner, the echo of raw
// values, member-name matching, and the writer of the wire.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "stdio/jsonread.h"
#include "stdio/marshal.h"
#include "stdio/toolserver.h"
#include "stdio/wiretext.h"
#include "support/files.h"

namespace stdio {
namespace {

using json = nlohmann::json;

// Depth 2 gives [[]], which is well formed, so only the depth limit can make such a text invalid.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReadTest, ValidAgreesWithTheCorpus) {
  const std::filesystem::path corpus = JSON_TEST_SUITE;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus << " is missing";
  std::set<std::string> disagreeing;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (name[0] != 'y' && name[0] != 'n') continue;
    ++files;
    const std::string text = meshtest::readFile(entry.path());
    if (jsonread::Valid(text) != (name[0] == 'y')) disagreeing.insert(name);
  }
  EXPECT_EQ(disagreeing, std::set<std::string>{});
  // Guards against a corpus that is nearly empty, where no file could disagree and the check above
  // would pass without testing anything.
  EXPECT_GT(files, 250);
  // Bytes that are not UTF-8 inside strings read as U+FFFD instead of
  // making the text invalid.
  EXPECT_TRUE(jsonread::Valid("[\"\xff\xed\xa0\x80\xc0\xaf\"]"));
}

// The limit itself is accepted and one level more is not. The million-character runs are never
// closed, so they must be refused in any case; they show that long runs of openings end in an
// answer and not in a stack overflow.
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
    // The quick match of plain spellings finds the same field among others.
    const std::array<std::string_view, 2> fields{"other", c.field};
    // The result is a position in fields, and the number of fields when none matches: here 1 for
    // c.field and 2 for no match.
    EXPECT_EQ(jsonread::FieldIndex(c.quoted, fields), c.matches ? 1u : 2u) << c.quoted;
  }
}

// The plain json type sorts members by name, while ordered_json keeps them as inserted, and
// Marshal follows whichever it gets. Names are escaped and repaired like values. U+202A, the
// neighbour of the two escaped separators, is written as it is.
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

// What the wire's writer must give: the JSON library's compact form, invalid
// UTF-8 replaced, then the wire's escapes in a second pass.
template <class JSON>
std::string libraryForm(const JSON& value) {
  // Non-ASCII text is left raw here (the false argument), so that the second pass meets U+2028 as
  // bytes and escapes it itself.
  const std::string text = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (wiretext::NeedsCare(static_cast<unsigned char>(text[i]))) {
      // The return value is the number of input bytes consumed, which takes i past a whole
      // multi-byte character.
      i += wiretext::AppendWireChar(out, text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A document of random shape, kinds, numbers and bytes, depth at most depth.
template <class JSON>
JSON randomDocument(std::mt19937& random, int depth) {
  // Gives 0 to n - 1; n must be positive, as it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto text = [&] {
    // Bytes are drawn singly, so the multi-byte characters in this set mostly arrive in pieces,
    // which makes invalid UTF-8 common in both names and values.
    static const std::string bytes =
        std::string("aZ09 \"\\/<>&\x01\x1f\x7f\t\n") +
        "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff\xc0\xe0\x80";
    std::string s;
    for (int n = pick(12); n > 0; --n)
      s += bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))];
    return s;
  };
  // At depth 0 the choice runs from 2 to 8, which leaves out objects and arrays and so ends the
  // recursion.
  switch (depth > 0 ? pick(9) : 2 + pick(7)) {
    case 0: {
      JSON object = JSON::object();
      // Two equal random names share one member, so an object may hold fewer members than the loop
      // has rounds.
      for (int n = pick(5); n > 0; --n) object[text()] = randomDocument<JSON>(random, depth - 1);
      return object;
    }
    case 1: {
      JSON array = JSON::array();
      for (int n = pick(5); n > 0; --n) array.push_back(randomDocument<JSON>(random, depth - 1));
      return array;
    }
    case 2:
      return text();
    case 3:
      // Subtracts 0, 2^31 or 2^32 from a 32-bit number, so the result lies between -2^32 and 2^32
      // - 1, with both signs.
      return static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31) * pick(3);
    case 4:
      // Stays within 2^32 of the largest unsigned value, far above what a signed 64-bit integer
      // can hold.
      return std::numeric_limits<std::uint64_t>::max() - random();
    case 5:
      // The power runs from -20 to 19, which spreads the magnitudes; the value is always finite.
      return (static_cast<double>(random()) - 2e9) / static_cast<double>(1 + pick(1000)) *
             std::pow(10.0, pick(40) - 20);
    case 6:
      return pick(2) == 0;
    case 7:
      return nullptr;
    default:
      // The lowest signed value has no positive counterpart, so a writer that simply negates it
      // would overflow; its neighbour can still be negated.
      return std::numeric_limits<std::int64_t>::min() + pick(2);
  }
}

TEST(MarshalTest, WritesWhatTheJsonLibraryWritesWithTheWiresEscapes) {
  // A fixed seed repeats the same sequence of numbers on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    const auto document = randomDocument<nlohmann::ordered_json>(random, 4);
    ASSERT_EQ(Marshal(document), libraryForm(document));
    const json sorted = randomDocument<json>(random, 4);
    ASSERT_EQ(Marshal(sorted), libraryForm(sorted));
  }
  // An answer is written straight into the string of a tool result.
  for (int i = 0; i < 3000; ++i) {
    const auto document = randomDocument<nlohmann::ordered_json>(random, 4);
    std::string twice;
    wiretext::AppendQuoted(twice, Marshal(document));
    // The text already in the string shows that the one-pass writer appends and leaves what was
    // there. Its output must equal marshalling first and quoting the result afterwards.
    std::string once = "head ";
    AppendMarshalledQuoted(once, document);
    ASSERT_EQ(once, "head " + twice);
  }
  // Edge cases for the number writer: both zeros, the smallest positive double (5e-324), whole
  // values and large powers of ten.
  for (const double d : {0.0, -0.0, 1.5, 1e300, 5e-324, 0.1, 100.0, 1e21, 1e22, 123456789.0}) {
    EXPECT_EQ(Marshal(json(d)), libraryForm(json(d))) << d;
  }
  // JSON has no spelling for NaN.
  EXPECT_EQ(Marshal(json(std::nan(""))), "null");
}

// Every string of one and two bytes, and three-byte strings that start each
// kind of UTF-8 sequence, alone and within plain text: the direct writer of
// a string gives the same bytes as Marshal.
TEST(MarshalTest, AQuotedStringIsWrittenAsMarshalWritesIt) {
  // Returns false after recording the failure, so that the loops below stop at the first mismatch
  // instead of reporting thousands.
  const auto same = [](const std::string& text) {
    std::string quoted;
    wiretext::AppendQuoted(quoted, text);
    const std::string marshalled = Marshal(json(text));
    if (quoted == marshalled) return true;
    ADD_FAILURE() << "for the bytes " << testing::PrintToString(text) << ": " << quoted
                  << " against " << marshalled;
    return false;
  };
  for (int a = 0; a < 256; ++a) {
    // A second byte of -1 means none, which covers the one-byte strings in the same loop. The
    // wrapped form puts plain text after a sequence that would otherwise be cut off by the end.
    for (int b = -1; b < 256; ++b) {
      std::string text(1, static_cast<char>(a));
      if (b >= 0) text += static_cast<char>(b);
      if (!same(text) || !same("x" + text + "yz")) return;
    }
  }
  for (int lead = 0xC0; lead <= 0xFF; ++lead) {
    // These values sit at the borders of what may follow a lead byte: 80 to BF in general, but
    // from A0 after E0, up to 9F after ED, from 90 after F0 and up to 8F after F4.
    for (const int second : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0}) {
      for (const int third : {0x00, 0x41, 0x80, 0xBF, 0xC0, 0xE2}) {
        // The endings leave a four-byte sequence unfinished, complete it, add a stray continuation
        // byte, or put a character that needs escaping right behind it.
        for (const char* rest : {"", "\x80", "\x80\x80", "<"}) {
          // Built from a list of characters, so that a third byte of 00 is kept; a C string would
          // end there.
          const std::string text = {static_cast<char>(lead), static_cast<char>(second),
                                    static_cast<char>(third)};
          if (!same(text + rest) || !same("a" + text + rest + "b")) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace stdio
