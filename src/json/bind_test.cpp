// Binder: which field a member name lands in, and the typed readers' type rules.
#include "json/bind.h"

#include <gtest/gtest.h>

namespace kv::json {
namespace {

TEST(Bind, EqualFold) {
  struct Case {
    const char* key;
    const char* name;
    bool equal;
  };
  const Case cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"iD", "id", true},
      {"keepalive", "keepAlive", true},
      {"\xE2\x84\xAA" "ind", "kind", true},          // KELVIN SIGN
      {"\xE2\x84\xAA" "IND", "kind", true},
      {"\xC5\xBF" "ession", "session", true},        // LONG S
      {"ses\xC5\xBF" "ion", "session", true},
      {"\xC4\xB1" "d", "id", false},                  // dotless i does not fold to i
      {"\xC4\xB0" "d", "id", false},                  // nor does capital I with dot
      {"\xE2\x84\xAA", "s", false},
      {"i", "id", false},
      {"idd", "id", false},
      {"", "id", false},
      {"i\xEF\xBF\xBD" "d", "id", false},
      {"[d", "{d", false},  // only letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.key, c.name), c.equal) << c.key << " vs " << c.name;
  }
}

struct Pair {
  std::string lower, upper;
};

// Two fields whose names differ only in case: an exact match picks its own field, any other
// spelling the first declared one.
TEST(Bind, ExactMatchPreferredOverFolded) {
  Binder<Pair> b;
  b.field("name", &Pair::lower).field("Name", &Pair::upper);
  EXPECT_EQ(b.find("name"), 0u);
  EXPECT_EQ(b.find("Name"), 1u);
  EXPECT_EQ(b.find("NAME"), 0u);
  EXPECT_EQ(b.find("nAme"), 0u);
  EXPECT_EQ(b.find("other"), Binder<Pair>::npos);

  auto root = parse(R"({"Name":"u","NAME":"x","name":"l","zz":[1]})");
  ASSERT_TRUE(root.ok());
  Pair p;
  ASSERT_TRUE(b.bindMembers(*root, p).ok());
  EXPECT_EQ(p.lower, "l");  // "NAME" landed here too, then "name" replaced it
  EXPECT_EQ(p.upper, "u");
}

TEST(Bind, IntegerReader) {
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000000000000", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
      {"1e400", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
      {"null", true, 0},
  };
  for (const auto& c : cases) {
    auto n = parse(c.json);
    ASSERT_TRUE(n.ok()) << c.json;
    int64_t v = 99;
    Status st = readInt(*n, v);
    EXPECT_EQ(st.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.json;
    }
  }
}

TEST(Bind, TypeMismatchesFail) {
  struct Case {
    const char* json;
    bool str, boolean, integer;  // which readers accept it
  };
  const Case cases[] = {
      {"null", true, true, true},
      {"\"x\"", true, false, false},
      {"true", false, true, false},
      {"0", false, false, true},
      {"[]", false, false, false},
      {"{}", false, false, false},
  };
  for (const auto& c : cases) {
    auto n = parse(c.json);
    ASSERT_TRUE(n.ok());
    std::string s = "old";
    bool b = true;
    std::optional<int64_t> i = 5;
    Secret sec("old");
    EXPECT_EQ(readString(*n, s).ok(), c.str) << c.json;
    EXPECT_EQ(readSecret(*n, sec).ok(), c.str) << c.json;
    EXPECT_EQ(readBool(*n, b).ok(), c.boolean) << c.json;
    EXPECT_EQ(readOptionalInt(*n, i).ok(), c.integer) << c.json;
  }
  // null resets to the zero value.
  auto null = parse("null");
  std::optional<int64_t> i = 5;
  ASSERT_TRUE(readOptionalInt(*null, i).ok());
  EXPECT_FALSE(i.has_value());
}

TEST(Bind, SecretTakesTheTreeCopy) {
  auto n = parse(R"("hunter2-long-enough-for-the-heap")");
  ASSERT_TRUE(n.ok());
  Secret s;
  ASSERT_TRUE(readSecret(*n, s).ok());
  EXPECT_EQ(s.view(), "hunter2-long-enough-for-the-heap");
  EXPECT_TRUE(n->string.empty());
}

}  // namespace
}  // namespace kv::json
