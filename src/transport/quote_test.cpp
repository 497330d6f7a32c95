#include "transport/quote.h"

#include <gtest/gtest.h>

namespace kv::transport {
namespace {

TEST(Quote, EscapesLikeTheQuotedFormOfErrorTexts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"SSH", R"("SSH")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"ação", "\"ação\""},
      {"日本", "\"日本\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji prints as it is
      {"\xC2\x85", R"("\u0085")"},                    // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                    // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                    // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},                // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},                // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                // byte-order mark
      {"\xEE\x80\x80", R"("\ue000")"},                // private use
      {"\xEF\xBF\xBE", R"("\ufffe")"},                // non-character
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},        // language tag
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // a real U+FFFD prints
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xC3", R"("a\xc3")"},                        // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kv::transport
