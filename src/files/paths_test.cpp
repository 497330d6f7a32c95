// Slash-path cleaning and the management path rule.
#include "files/paths.h"

#include <gtest/gtest.h>

namespace kv::files {
namespace {

TEST(PathsTest, CleanJoinAndBase) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../x", "../x"},
      {"../../x", "../../x"},
      {"a/../../x", "../x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../..", "/"},
      {"..a/b", "..a/b"},
      {"a/.b", "a/.b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;

  EXPECT_EQ(joinPath("/", "etc"), "/etc");
  EXPECT_EQ(joinPath("/home/u", "a b"), "/home/u/a b");
  EXPECT_EQ(joinPath("/home/u/", ".."), "/home");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("", ""), "");

  const std::vector<std::pair<std::string, std::string>> base = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"name", "name"},
  };
  for (const auto& [in, want] : base) EXPECT_EQ(baseName(in), want) << in;
}

TEST(PathsTest, ManagementPathRule) {
  for (const std::string ok : {"a/b", "a", "docs/a.txt", "/tmp/x", "..a", "a/..b", ".hidden", "a b/c"}) {
    EXPECT_TRUE(managementPath(ok).ok()) << ok;
  }
  const std::vector<std::string> bad = {
      "", "a/b/", "./a", "a//b", "/", ".", "..", "../x", "a/../b", "a/.", std::string("a\0b", 3), "//a",
  };
  for (const auto& path : bad) {
    auto st = managementPath(path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().text(), "caminho do item remoto inválido") << path;
  }
}

}  // namespace
}  // namespace kv::files
