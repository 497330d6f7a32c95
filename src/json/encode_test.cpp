// Encoder: byte-exact escapes, member order, numbers, never-created containers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace kv::json {
namespace {

using namespace std::string_literals;

// A failed encode is recorded as a test failure and gives an empty string, so the caller's
// comparison can still run without reading a missing result.
std::string enc(const Value& v) {
  auto r = encode(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  // The fields are std::string and the control character case has the s suffix, so that its
  // leading NUL counts as data; a plain char pointer would stop there. In "a\xFF" "b" the literal
  // is split because b would otherwise be read as another hex digit.
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00\x01\x1f\x0b"s, R"("\u0000\u0001\u001f\u000b")"},
      {"\x7F", "\"\x7F\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9 stay
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                  // truncated: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // encoded surrogate
      {"\xC0\xAF<", R"("\ufffd\ufffd\u003c")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},                  // a cut-off U+2028 is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(Value(c.in)), c.out) << "input: " << c.in;
  }
}

TEST(Encode, KeysAreEscapedAndOrdered) {
  // Message: ascending byte order; Object: insertion order.
  Message m{{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}, {"\xC3\xA9", 5}, {"<", 6}, {"", 7}};
  // Sorting uses the key's raw bytes, not its escaped form: < is 0x3C and comes before B (0x42),
  // although it is written with a backslash (0x5C). The two bytes of é start at 0xC3 and so come
  // last.
  EXPECT_EQ(enc(m), R"({"":7,"\u003c":6,"B":3,"_":4,"a":2,"b":1,"é":5})");
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(enc(o), R"({"b":1,"a":2,"b":3})");
  Message nested{{"z", Object{{"y", Array{1, "x", nullptr, true, false}}}}, {"e", Message{}}, {"l", Array{}}};
  EXPECT_EQ(enc(nested), R"({"e":{},"l":[],"z":{"y":[1,"x",null,true,false]}})");
}

TEST(Encode, Integers) {
  EXPECT_EQ(enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(enc(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // This value is above the int64_t maximum, so it comes out right only through the uint64_t
  // alternative.
  EXPECT_EQ(enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(enc(0), "0");
  EXPECT_EQ(enc(-7), "-7");
}

TEST(Encode, DoublesShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  };
  // Rows on both sides of each cutoff fix the choice of form: 1e20 and 1e-6 are plain decimals,
  // 1e21 and 1e-7 use an exponent. 5e-324 and 1.7976931348623157e308 are the smallest and largest
  // positive doubles.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {3.14, "3.14"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.in), c.out);
  }
}

TEST(Encode, NonFiniteDoubleFailsAndLeavesOutputAlone) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(encode(d).ok());
    std::string out = "prefix";
    // Message order puts "a" first, and the array writes its 1 before reaching d, so text has
    // already been appended when the failure occurs. The unchanged prefix therefore proves the
    // rollback.
    EXPECT_FALSE(encodeTo(out, Message{{"a", "text"}, {"b", Array{1, d}}}).ok());
    EXPECT_EQ(out, "prefix");
  }
}

TEST(Encode, NeverCreatedContainersAndRaw) {
  Value nullArray;
  // The pointer is assigned to v directly because the Array, Object and Message constructors
  // always allocate a container, so none of them can produce this null state.
  nullArray.v = std::shared_ptr<Array>();
  Value nullObject;
  nullObject.v = std::shared_ptr<Object>();
  Value nullMessage;
  nullMessage.v = std::shared_ptr<Message>();
  const std::vector<int> none;
  const std::vector<int> two{1, 2};
  auto toValue = [](int i) { return Value(i); };
  Object o{{"a", nullArray},
           {"o", nullObject},
           {"m", nullMessage},
           {"never", listOrNull(none, false, toValue)},
           {"empty", listOrNull(none, true, toValue)},
           {"two", listOrNull(two, true, toValue)},
           {"raw", Raw{"{ \"k\" : [1, 2] }"}},
           {"nil", Value()}};
  EXPECT_EQ(enc(o), R"({"a":null,"o":null,"m":null,"never":null,"empty":[],"two":[1,2],"raw":{"k":[1,2]},"nil":null})");
}

TEST(Encode, RawIsCompactedWithTheOutputEscapes) {
  const struct {
    std::string raw, want;
  } cases[] = {
      {" { \"a b\" :\t[ 1 ,\n 2 ] } ", R"({"a b":[1,2]})"},
      {R"({"t":"<b> & c"})", R"({"t":"\u003cb\u003e \u0026 c"})"},
      {R"({"e":"\" \\ \u00e9 \n"})", R"({"e":"\" \\ \u00e9 \n"})"},
      {"{\"u\":\"\xe2\x80\xa8 \xc3\xa9 \xff\"}", "{\"u\":\"\\u2028 \xc3\xa9 \\ufffd\"}"},
      // Runs that end at an escape, at a replaced byte, at white space and at the very end.
      {"[\"x\\\"\" , \"<\",\"&&\"]", R"(["x\"","\u003c","\u0026\u0026"])"},
      {"\"\xff\xff\"  ", "\"\\ufffd\\ufffd\""},
      {"\"ab\\", "\"ab\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(Value(Raw{c.raw})), c.want) << c.raw;
  }
}

// Everything the encoder writes must parse back to the same text, with invalid bytes replaced.
TEST(Encode, OutputParsesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += "\xE2\x80\xA8\xF0\x9F\x98\x80";
  auto out = encode(Value(all));
  ASSERT_TRUE(out.ok());
  auto back = parse(*out);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // ASCII comes back unchanged, control characters included, because the parser undoes the escapes
  // that the encoder wrote.
  std::string want = all.substr(0, 128);
  // Each high byte becomes its own U+FFFD because the bytes ascend: every possible lead byte is
  // followed by a larger byte rather than a continuation byte, such as 0xC2 by 0xC3, so no valid
  // sequence forms.
  for (int i = 128; i < 256; ++i) want += "\xEF\xBF\xBD";
  want += "\xE2\x80\xA8\xF0\x9F\x98\x80";
  EXPECT_EQ(back->string, want);
}

}  // namespace
}  // namespace kv::json
