// Error texts, wrapping and identities; Result and KV_TRY.
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace kv {
namespace {

// Each sentinel's identity is the address of its own node, so these two differ however alike their
// texts are.
const Error kGone = Error::sentinel("gone");
const Error kOther = Error::sentinel("other");

TEST(Error, WrapReadsPrefixColonCause) {
  const Error inner = Error::wrap("read config", kGone);
  const Error outer = Error::wrap("open profile", inner);
  EXPECT_EQ(inner.text(), "read config: gone");
  EXPECT_EQ(outer.text(), "open profile: read config: gone");
  EXPECT_STREQ(outer.what(), "open profile: read config: gone");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "read config: gone");
}

TEST(Error, IdentitySurvivesWrappingAndCopies) {
  const Error twice = Error::wrap("b", Error::wrap("a", kGone));
  const Error copy = twice;  // NOLINT: copies keep identity
  const Error detailed = Error::withIdentity(kGone, "gone: file x");
  // `err` is a reference, yet the temporaries in the table stay alive: one bound to a reference
  // member in braced aggregate initialisation lives as long as the array.
  const struct {
    const char* name;
    const Error& err;
    bool isGone;
  } cases[] = {
      {"sentinel", kGone, true},
      {"two wrappings", twice, true},
      {"copy", copy, true},
      {"withIdentity", detailed, true},
      {"wrapped withIdentity", Error::wrap("x", detailed), true},
      {"other sentinel", kOther, false},
      {"same text, no identity", Error("gone"), false},
      {"wrapped plain", Error::wrap("x", Error("gone")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.is(kGone), c.isGone) << c.name;
    EXPECT_EQ(is(c.err, kGone), c.isGone) << c.name;
    EXPECT_FALSE(c.err.is(Error("gone"))) << c.name;  // a plain error is nobody's identity
  }
  EXPECT_EQ(detailed.text(), "gone: file x");
  EXPECT_EQ(detailed.cause(), nullptr);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error::wrap("half", kOther);
  return v / 2;
}

// Halves twice; an odd number at either step leaves through KV_TRY with the error of half(),
// before `out` is assigned.
Status quarter(int v, int& out) {
  auto h = half(v);
  KV_TRY(h);
  auto q = half(*h);
  KV_TRY(q);
  out = *q;
  return okStatus();
}

TEST(Result, ValueOrErrorAndTry) {
  int out = 0;
  EXPECT_TRUE(quarter(8, out).ok());
  EXPECT_EQ(out, 2);
  // 6 halves to 3, and 3 is odd, so the second step fails. KV_TRY hands the error on without a
  // prefix of its own, which is why the text has just the one from half().
  const Status bad = quarter(6, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "half: other");
  EXPECT_TRUE(bad.error().is(kOther));
}

}  // namespace
}  // namespace kv
