// The registry "Policy" value rules: type, size, terminator and UTF-16 decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/policy_source.h"
#include "policy/policy.h"

namespace kv::policy {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegMultiSz = 7;

// Little-endian UTF-16 units as the registry stores them.
Bytes units(const std::u16string& s) {
  Bytes out;
  for (char16_t u : s) {
    out.push_back(static_cast<unsigned char>(u & 0xFF));
    out.push_back(static_cast<unsigned char>(u >> 8));
  }
  return out;
}

// A REG_SZ as written by the registry API: the text and one terminating unit.
Bytes regSz(const std::u16string& text) { return units(text + u'\0'); }

const std::u16string kDoc = uR"({"version":1,"blocked":["vnc"]})";

// A valid document padded with spaces to `n` units.
std::u16string paddedDoc(std::size_t n) {
  std::u16string s = kDoc;
  s.resize(n, u' ');
  return s;
}

struct ValueCase {
  const char* name;
  std::uint32_t type;
  Bytes bytes;
  bool valid;  // otherwise invalid
  std::int64_t sizeDelta = 0;  // reported size minus bytes.size()
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class RegistryValue : public testing::TestWithParam<ValueCase> {};

TEST_P(RegistryValue, Rules) {
  const ValueCase& c = GetParam();
  const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(c.bytes.size()) + c.sizeDelta);
  const Policy p = FromRegistryValue(c.type, size, c.bytes);
  EXPECT_TRUE(p.Managed());
  EXPECT_EQ(p.Invalid(), !c.valid);
  if (c.valid) {
    EXPECT_EQ(p.Blocked(), std::vector<std::string>{"vnc"});
  }
}

Bytes oddSized() {
  Bytes b = regSz(kDoc);
  b.push_back(0);
  return b;
}

Bytes withoutTerminator() { return units(kDoc); }

Bytes nonZeroLastUnit() {
  Bytes b = regSz(kDoc);
  b.back() = 0x01;  // high byte of the terminator
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryValue,
    testing::Values(
        ValueCase{"RegSz", platform::kRegSz, regSz(kDoc), true},
        ValueCase{"ExpandSz", platform::kRegExpandSz, regSz(kDoc), false},
        ValueCase{"MultiSz", kRegMultiSz, regSz(kDoc), false},
        ValueCase{"Binary", kRegBinary, regSz(kDoc), false},
        ValueCase{"OddSize", platform::kRegSz, oddSized(), false},
        ValueCase{"NoTerminator", platform::kRegSz, withoutTerminator(), false},
        ValueCase{"NonZeroLastUnit", platform::kRegSz, nonZeroLastUnit(), false},
        ValueCase{"Empty", platform::kRegSz, {}, false},
        ValueCase{"OnlyTerminator", platform::kRegSz, regSz(u""), false},
        // A unit 0 inside the text is not a second terminator to stop at.
        ValueCase{"EmbeddedNul", platform::kRegSz, regSz(kDoc + u'\0'), false},
        ValueCase{"UnpairedHighSurrogate", platform::kRegSz, regSz(kDoc + u'\xD800'), false},
        ValueCase{"HighSurrogateBeforeTerminator", platform::kRegSz, regSz(u"\xD83D"), false},
        ValueCase{"UnpairedLowSurrogate", platform::kRegSz, regSz(u"\xDE00" + kDoc), false},
        ValueCase{"ReportedSizeDiffers", platform::kRegSz, regSz(kDoc), false, 2},
        // 65,536 text units plus the terminator: the largest value allowed.
        ValueCase{"LargestSize", platform::kRegSz, regSz(paddedDoc(65'536)), true},
        ValueCase{"OverLargestSize", platform::kRegSz, regSz(paddedDoc(65'537)), false},
        // Within the value's size limit but more than the document limit once in UTF-8.
        ValueCase{"DocumentTooLongAsUtf8", platform::kRegSz,
                  regSz(kDoc + std::u16string(40'000, u'\x00E9')), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryValueShape, Limits) {
  struct {
    std::uint32_t type, size;
    bool ok;
  } cases[] = {
      {platform::kRegSz, 2, true},          {platform::kRegSz, 131'074, true},
      {platform::kRegSz, 0, false},         {platform::kRegSz, 1, false},
      {platform::kRegSz, 3, false},         {platform::kRegSz, 131'076, false},
      {platform::kRegSz, 0xFFFFFFFE, false}, {platform::kRegExpandSz, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::RegistryValueShapeOk(c.type, c.size), c.ok) << c.type << "/" << c.size;
  }
}

TEST(RegistryValueDocument, DecodesUtf16ToUtf8) {
  const Bytes b = regSz(u"a\x00E9\x20AC\xD83D\xDE00z");
  const auto raw = platform::RegistryValueDocument(platform::kRegSz, static_cast<std::uint32_t>(b.size()), b);
  ASSERT_EQ(raw.kind, platform::RawPolicy::Kind::kDocument);
  EXPECT_EQ(raw.document, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
}

}  // namespace
}  // namespace kv::policy
