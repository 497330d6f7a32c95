// Hex and Base64: known vectors both ways and every way a decoder must refuse.
#include "util/encoding.h"

#include <cctype>

#include <gtest/gtest.h>

namespace kv {
namespace {

// Checks the codecs against fixed pairs of bytes and text in both directions, then against
// malformed text. Tests walk a local table of cases and print the text at fault when one fails.
// The refusal tests compare the exact message, which shows that the intended check refused the
// text and not another one.
TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const struct {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", ""},
      {std::string("\x00\xff\x10\xab", 4), "00ff10ab"},
      {"Kv", "4b76"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(c.bytes), c.hex);
    auto lower = hexDecode(c.hex);
    ASSERT_TRUE(lower.ok()) << c.hex;
    EXPECT_EQ(*lower, c.bytes);
    std::string upper = c.hex;
    // std::toupper is undefined for negative values, so the character goes through unsigned char
    // first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto up = hexDecode(upper);
    ASSERT_TRUE(up.ok()) << upper;
    EXPECT_EQ(*up, c.bytes);
  }
}

TEST(Hex, RefusesBadText) {
  // Length is checked before digits, so "0" and "abc" fail on length alone. The case with two NUL
  // bytes gives its size explicitly, since a plain literal would end at the first NUL.
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"0", "odd length hex string"},   {"abc", "odd length hex string"}, {"0g", "invalid hex digit"},
      {"g0", "invalid hex digit"},      {"00 1", "invalid hex digit"},    {"0x00", "invalid hex digit"},
      {std::string("\0\0", 2), "invalid hex digit"},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
}

TEST(Base64, StandardVectors) {
  // "f", "fo" and "foo" leave one, two and no bytes over, which covers each padding form. The
  // bytes fb ff split into indices 62, 63 and 60, the first two being where the alphabets differ:
  // "+/8=" against "-_8".
  const struct {
    std::string bytes;
    std::string std;
    std::string url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.std);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
    auto s = base64Decode(c.std);
    ASSERT_TRUE(s.ok()) << c.std << ": " << s.error().text();
    EXPECT_EQ(*s, c.bytes);
    auto u = base64UrlDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().text();
    EXPECT_EQ(*u, c.bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 is 1 more than a multiple of 3, so the lengths 0, 37, 74 and so on go through all three
  // remainders in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(*base64Decode(base64Encode(part)), part);
    EXPECT_EQ(*base64UrlDecode(base64UrlEncode(part)), part);
  }
}

struct BadCase {
  std::string text;
  std::string err;
};

TEST(Base64, StandardRefusesBadText) {
  // "Zg" and "Zg=" fail because their length is not a multiple of four. "Zg==Zg==" loses its last
  // two '=' and is refused for those left in the middle. "-_8=" has valid padding and fails only
  // on the alphabet. The last case holds bytes above 0x7f, which must index the table as unsigned
  // values.
  const BadCase cases[] = {
      {"Zg", "invalid base64 padding"},       {"Zg=", "invalid base64 padding"},
      {"Zm8==", "invalid base64 padding"},    {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},     {"Zg==Zg==", "invalid base64 padding"},
      {"Zm9v====", "invalid base64 padding"}, {"=Zm9", "invalid base64 padding"},
      {"Zm9*", "invalid base64 character"},   {"Zm 9", "invalid base64 character"},
      {"Zm9\n", "invalid base64 character"},  {"-_8=", "invalid base64 character"},
      {"Zm\xc3\xa9", "invalid base64 character"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
}

TEST(Base64, UrlRefusesBadText) {
  // "Zm9vY" has 5 characters, one more than a full group. "Zg==" passes the length check with 4
  // and is refused at the first '=', because this alphabet has no padding.
  const BadCase cases[] = {
      {"Z", "invalid base64 length"},        {"Zm9vY", "invalid base64 length"},
      {"Zg==", "invalid base64 character"},  {"+/8", "invalid base64 character"},
      {"Zm9 ", "invalid base64 character"},
  };
  for (const auto& c : cases) {
    auto r = base64UrlDecode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace kv
