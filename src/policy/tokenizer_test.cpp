// Token syntax the policy reader relies on: string decoding with UTF-8 checks and number forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/tokenizer.h"

namespace kv::policy::internal {
namespace {

// Feeds small inputs to Tokenizer and compares the tokens with tables of expected results: one
// table for strings, one for numbers, and a stream that mixes punctuation, whitespace and
// literals. Where an input is accepted, a further Next must return kEnd, which shows that the
// token took the whole input. Tokenizer keeps a view of its input, so the text has to outlive it.
struct StringCase {
  const char* name;
  std::string input;                  // one JSON token
  std::optional<std::string> decoded;  // nullopt: a token error
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class TokenString : public testing::TestWithParam<StringCase> {};

TEST_P(TokenString, Decodes) {
  Tokenizer tz(GetParam().input);
  const Token t = tz.Next();
  if (!GetParam().decoded) {
    EXPECT_EQ(t.kind, TokenKind::kError);
    // The second call checks the latch: without it, scanning would resume in the middle of the
    // broken string.
    EXPECT_EQ(tz.Next().kind, TokenKind::kError) << "an error must stick";
    return;
  }
  ASSERT_EQ(t.kind, TokenKind::kString);
  EXPECT_EQ(t.text, *GetParam().decoded);
  EXPECT_EQ(tz.Next().kind, TokenKind::kEnd);
}

// Inputs with a NUL pass an explicit length, because conversion from a plain literal would stop
// there. RawUtf8 ends with F4 8F BF BF, which is U+10FFFF, the last code point allowed;
// AboveMaxCodePoint is the next one, F4 90 80 80. The lambda supplies the test name suffixes,
// which must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenString,
    testing::Values(
        StringCase{"Plain", R"("ssh")", "ssh"},
        StringCase{"Empty", R"("")", ""},
        StringCase{"SimpleEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{"UnicodeEscape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        StringCase{"SurrogatePairEscape", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{"NulEscape", R"("a\u0000b")", std::string("a\0b", 3)},
        StringCase{"RawUtf8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        StringCase{"LoneHighSurrogate", R"("\ud83dx")", std::nullopt},
        StringCase{"HighThenNonLow", R"("\ud83d\u0041")", std::nullopt},
        StringCase{"LoneLowSurrogate", R"("\ude00")", std::nullopt},
        StringCase{"ShortUnicodeEscape", R"("\u00e")", std::nullopt},
        StringCase{"NonHexEscape", R"("\u00g0")", std::nullopt},
        StringCase{"UnknownEscape", R"("\a")", std::nullopt},
        StringCase{"BackslashAtEnd", "\"\\", std::nullopt},
        StringCase{"Unterminated", "\"abc", std::nullopt},
        StringCase{"RawNewline", "\"a\nb\"", std::nullopt},
        StringCase{"RawNul", std::string("\"a\0b\"", 5), std::nullopt},
        StringCase{"StrayContinuation", "\"\x80\"", std::nullopt},
        StringCase{"OverlongSlash", "\"\xC0\xAF\"", std::nullopt},
        StringCase{"OverlongThreeByte", "\"\xE0\x80\xAF\"", std::nullopt},
        StringCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", std::nullopt},
        StringCase{"AboveMaxCodePoint", "\"\xF4\x90\x80\x80\"", std::nullopt},
        StringCase{"TruncatedSequence", "\"\xE2\x82\"", std::nullopt},
        StringCase{"InvalidLeadByte", "\"\xFF\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
  // Doubles as the expected text, since a number token keeps its spelling.
  const char* input;
  bool ok;
  bool integer;
};

TEST(TokenNumber, Forms) {
  // ".5" and "+1" are refused in Next, because neither '.' nor '+' starts a token; "-", "-x", "1."
  // and "1e" get into number() and fail there for want of a digit. `integer` is not checked for
  // refused forms.
  const NumberCase cases[] = {
      {"1", true, true},    {"0", true, true},     {"-0", true, true},   {"123", true, true},
      {"1.0", true, false}, {"1e0", true, false},  {"1E+2", true, false}, {"-1.5e-3", true, false},
      {"1.", false, false}, {".5", false, false},  {"-", false, false},   {"1e", false, false},
      {"1e+", false, false}, {"+1", false, false}, {"-x", false, false},
  };
  for (const NumberCase& c : cases) {
    Tokenizer tz(c.input);
    const Token t = tz.Next();
    if (!c.ok) {
      EXPECT_EQ(t.kind, TokenKind::kError) << c.input;
      continue;
    }
    ASSERT_EQ(t.kind, TokenKind::kNumber) << c.input;
    EXPECT_EQ(t.text, c.input);
    EXPECT_EQ(t.integer, c.integer) << c.input;
    EXPECT_EQ(tz.Next().kind, TokenKind::kEnd) << c.input;
  }
}

TEST(TokenStream, StructureAndLiterals) {
  // Puts the four whitespace bytes between tokens and leaves none in "}[" and "]:", so both
  // separations are covered.
  Tokenizer tz(" {\t}[\r]:\n, true false null");
  for (TokenKind k : {TokenKind::kBeginObject, TokenKind::kEndObject, TokenKind::kBeginArray,
                      TokenKind::kEndArray, TokenKind::kColon, TokenKind::kComma, TokenKind::kTrue,
                      TokenKind::kFalse, TokenKind::kNull, TokenKind::kEnd}) {
    EXPECT_EQ(tz.Next().kind, k);
  }
  // "False" fails because literals are lower case; vertical tab and the no-break space C2 A0 are
  // not JSON whitespace.
  for (const char* bad : {"tru", "nul", "False", "\v", "\xC2\xA0", "/"}) {
    // A fresh tokenizer per input, since an error would carry over to the next one.
    Tokenizer t(bad);
    EXPECT_EQ(t.Next().kind, TokenKind::kError) << bad;
  }
}

}  // namespace
}  // namespace kv::policy::internal
