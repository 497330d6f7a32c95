// Parser: strict syntax, lenient string decoding, raw bytes, depth limit.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace kv::json {
namespace {

using namespace std::string_literals;

// Pins down what parse accepts and what the resulting Node holds. Strings are decoded leniently,
// so malformed escapes of surrogates and invalid UTF-8 become U+FFFD, while broken syntax is
// refused outright. Each Node carries its source text in raw beside the decoded value, and the
// tests compare both. Where a test goes on to read the result, it asserts ok() first, because the
// later lines dereference it.
struct StringCase {
  const char* name;
  std::string json;     // a JSON string literal, quotes included
  std::string decoded;  // expected bytes
};

TEST(Parse, StringDecoding) {
  // Invalid UTF-8 yields one U+FFFD per offending byte: E2 82 before z gives two, and z survives.
  // A high surrogate is replaced alone unless a low one follows directly, so in high, high, low
  // the second still pairs: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  const StringCase cases[] = {
      {"plain", R"("abc")", "abc"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"("a\u0000b")", "a\0b"s},
      {"bmp escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high at end", R"("\ud83d")", "\xEF\xBF\xBD"},
      {"lone high before text", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"high before non-surrogate escape", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {"high, high, low", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"lone low", R"("\ude00")", "\xEF\xBF\xBD"},
      {"reversed pair", R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"literal U+FFFD kept", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"stray continuation", "\"a\x80z\"", "a\xEF\xBF\xBDz"},
      {"invalid lead byte", "\"\xFF\"", "\xEF\xBF\xBD"},
      {"truncated 3-byte: one per byte", "\"\xE2\x82z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"truncated at closing quote", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong 3-byte", "\"\xE0\x80\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL is not a control", "\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.json);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->type, Node::Type::kString);
    EXPECT_EQ(r->string, c.decoded);
    // raw keeps the quotes, escapes and even invalid bytes exactly as they came in, unlike string.
    EXPECT_EQ(r->raw, c.json);
  }
}

TEST(Parse, RejectsInvalidDocuments) {
  // The s suffix keeps the NUL bytes. Without it "\x00" would shrink to the empty document and
  // "1\x00" to a plain 1, so trailing NULs would go untested.
  const std::string cases[] = {
      "", " ", "01", "-01", "00", "1.", ".5", "1e", "1e+", "+1", "-", "--1", "0x10", "NaN", "Infinity",
      "[1,]", "[,1]", "[1 2]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({'a':1})", R"({"a":1}})",
      "{", "[", R"("abc)", "\"a\\\"", "nul", "tru", "True", "nulll", "// c\n1", "/* c */1", "1 // c",
      "\"\t\"", "\"a\nb\"", "\"\x01\"", "\"\x1F\"", R"("\x41")", R"("\u12")", R"("\u12g4")", R"("\U0041")",
      "\"\\\x01\"", "[1] x", "{} {}", "1 2", "\xEF\xBB\xBF" "1", "\x00"s, "1\x00"s, "[\"a\"\x0C]",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c).ok()) << "accepted: " << c;
  }
}

TEST(Parse, ValuesNumbersAndRaw) {
  const std::string text = " \t\r\n{ \"a\" : [ 1 , -0.5e+10 , true , null ] , \"b\\u0063\":{\"x\" :\"y\"} ,\"a\":0E0 } \n";
  auto r = parse(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Node& root = *r;
  ASSERT_EQ(root.type, Node::Type::kObject);
  ASSERT_EQ(root.members.size(), 3u);  // duplicates are kept in document order
  // Four whitespace bytes precede the brace and two follow the closing one, so raw spans size - 6
  // bytes from offset 4: outer whitespace is excluded, inner whitespace kept.
  EXPECT_EQ(root.raw, text.substr(4, text.size() - 6));

  const auto& [ka, a] = root.members[0];
  EXPECT_EQ(ka, "a");
  EXPECT_EQ(a.raw, "[ 1 , -0.5e+10 , true , null ]");
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[0].type, Node::Type::kNumber);
  EXPECT_EQ(a.items[0].string, "1");
  EXPECT_EQ(a.items[1].string, "-0.5e+10");  // the literal, not a re-formatted number
  EXPECT_EQ(a.items[2].type, Node::Type::kBool);
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].type, Node::Type::kNull);
  EXPECT_EQ(a.items[3].raw, "null");

  EXPECT_EQ(root.members[1].first, "bc");  // member names are decoded
  EXPECT_EQ(root.members[1].second.raw, R"({"x" :"y"})");
  EXPECT_EQ(root.members[1].second.members.at(0).second.string, "y");
  EXPECT_EQ(root.members[2].second.string, "0E0");
}

TEST(Parse, MemberNamesDecodeLikeValues) {
  // The literal is split after \xFF because d is a hex digit and would otherwise be read as part
  // of the escape.
  auto r = parse("{\"i\xFF" "d\":1,\"\\ud800\":2}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->members[0].first, "i\xEF\xBF\xBD" "d");
  EXPECT_EQ(r->members[1].first, "\xEF\xBF\xBD");
}

TEST(Parse, NestingDepthIsBounded) {
  // Depth 2 with the object opener and inner 1 gives {"a":{"a":1}}.
  auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "", "]")).ok());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "[", "", "]")).ok());
  // The innermost number adds no level; only containers count.
  EXPECT_TRUE(parse(nested(kMaxDepth, "{\"a\":", "1", "}")).ok());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "{\"a\":", "1", "}")).ok());
  // Arrays and objects share one count: kMaxDepth arrays plus one object is a level too many.
  EXPECT_FALSE(parse(nested(kMaxDepth, "[", "{\"a\":1}", "]")).ok());
  // Far beyond the limit, and unbalanced: refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
}

}  // namespace
}  // namespace kv::json
