// UTF-8 validation, repair (one U+FFFD per bad byte), encoding and UTF-16 conversion.
#include "util/utf8.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kv {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

struct RepairCase {
  const char* name;
  std::string in;
  std::string out;  // equal to `in` when valid
};

// Keeps the byte dump of the case out of the test's listed name.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Repair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Repair, ReplacesEachBadByte) {
  const RepairCase& c = GetParam();
  EXPECT_EQ(toValidUtf8(c.in), c.out);
  EXPECT_EQ(validUtf8(c.in), c.in == c.out);
  EXPECT_TRUE(validUtf8(toValidUtf8(c.in)));
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, Repair,
    ::testing::Values(
        RepairCase{"Empty", "", ""}, RepairCase{"Ascii", "abc", "abc"},
        RepairCase{"Nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        RepairCase{"TwoByte", "\xC3\xA9", "\xC3\xA9"}, RepairCase{"ThreeByte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        RepairCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        RepairCase{"LastScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        RepairCase{"BelowSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        RepairCase{"AboveSurrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        RepairCase{"SmallestThreeByte", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        RepairCase{"SmallestFourByte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        RepairCase{"OverlongNul", "\xC0\x80", rep(2)}, RepairCase{"OverlongTwo", "\xC1\xBF", rep(2)},
        RepairCase{"OverlongThree", "\xE0\x80\xAF", rep(3)}, RepairCase{"OverlongThreeHigh", "\xE0\x9F\xBF", rep(3)},
        RepairCase{"OverlongFour", "\xF0\x8F\xBF\xBF", rep(4)},
        RepairCase{"SurrogateHigh", "\xED\xA0\x80", rep(3)}, RepairCase{"SurrogateLow", "\xED\xBF\xBF", rep(3)},
        RepairCase{"AboveMaxF4", "\xF4\x90\x80\x80", rep(4)}, RepairCase{"AboveMaxF5", "\xF5\x80\x80\x80", rep(4)},
        RepairCase{"FF", "\xFF", rep(1)}, RepairCase{"FE", "a\xFE" "b", "a" + R + "b"},
        RepairCase{"LoneContinuation", "a\x80" "b", "a" + R + "b"},
        RepairCase{"TruncatedAtEnd", "a\xE2\x82", "a" + rep(2)},
        RepairCase{"TruncatedFourAtEnd", "\xF0\x9F\x98", rep(3)},
        RepairCase{"TruncatedBeforeAscii", "\xE2\x82" "A", rep(2) + "A"},
        RepairCase{"TruncatedBeforeValid", "\xC3\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        RepairCase{"LeadAtEnd", "ok\xC3", "ok" + R}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, DecodeReportsCodePointAndLength) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  struct {
    std::size_t pos;
    Decoded want;
  } cases[] = {
      {0, {U'a', 1, true}},       {1, {0xE9, 2, true}},          {3, {0x20AC, 3, true}},
      {6, {0x1F600, 4, true}},    {10, {kReplacementChar, 1, false}}, {2, {kReplacementChar, 1, false}},
      {11, {0, 0, false}},        {99, {0, 0, false}},
  };
  for (const auto& c : cases) {
    const Decoded d = decodeUtf8(s, c.pos);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.want.cp)) << c.pos;
    EXPECT_EQ(d.len, c.want.len) << c.pos;
    EXPECT_EQ(d.valid, c.want.valid) << c.pos;
  }
}

TEST(Utf8, AppendEncodesBoundaries) {
  const struct {
    char32_t cp;
    std::string want;
  } cases[] = {
      {0, std::string(1, '\0')}, {0x7F, "\x7F"},           {0x80, "\xC2\x80"},     {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},   {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, R},         {0xDFFF, R},            {0x110000, R},
      {0xFFFFFFFF, R},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<unsigned long>(c.cp);
  }
}

TEST(Utf8, EveryScalarRoundTrips) {
  std::string buf;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    buf.clear();
    appendUtf8(buf, cp);
    const Decoded d = decodeUtf8(buf, 0);
    ASSERT_TRUE(d.valid) << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(cp));
    ASSERT_EQ(d.len, buf.size());
    ASSERT_TRUE(validUtf8(buf));
    ASSERT_EQ(fromUtf16(toUtf16(buf)), buf);
  }
}

TEST(Utf8, FromUtf16) {
  const struct {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"a\u00e9\u20ac", "a\xC3\xA9\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD83D}, R},
      {{0xDE00, u'x'}, R + "x"},
      {{0xDE00, 0xD83D}, R + R},
      {{0xD83D, 0xD83D, 0xDE00}, R + "\xF0\x9F\x98\x80"},
      {{u'a', 0xDBFF, 0xDFFF}, "a\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUtf16(c.in), c.want);
}

TEST(Utf8, ToUtf16) {
  const struct {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"", u""},
      {"a\xE2\x82\xAC", u"a\u20ac"},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"\xFF" "a", {0xFFFD, u'a'}},
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf16(c.in), c.want);
}

}  // namespace
}  // namespace kv
