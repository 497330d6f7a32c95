// The ~/.ssh/config reader: which block applies to a host, the first value kept, Include, tokens
// and the errors that name file and line.
#include "cli/ssh_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_support.h"

// The expected options are written with designated initializers naming only what is set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::cli::sshconfig {
namespace {

using Files = std::map<std::string, std::string>;

// Include served from memory: a pattern names the file of that path, or every file whose path
// starts with the part before a trailing '*'.
IncludeLoader memory(const Files& files) {
  return [&files](const std::string& pattern) -> Result<std::vector<IncludedFile>> {
    std::vector<IncludedFile> out;
    const bool glob = pattern.ends_with("*");
    const std::string prefix = glob ? pattern.substr(0, pattern.size() - 1) : pattern;
    for (const auto& [path, text] : files) {
      if (glob ? path.starts_with(prefix) : path == pattern) out.push_back({path, text});
    }
    return out;
  };
}

TEST(SshConfig, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string host;
    bool match;
  };
  const Case cases[] = {
      {{"web"}, "web", true},
      {{"web"}, "WEB", true},
      {{"web"}, "web2", false},
      {{"web*"}, "web2.example", true},
      {{"*.example.com"}, "a.example.com", true},
      {{"*.example.com"}, "example.com", false},
      {{"w?b"}, "wab", true},
      {{"w?b"}, "wb", false},
      {{"*"}, "", true},
      {{"a", "b"}, "b", true},
      {{"*", "!bastion"}, "bastion", false},
      {{"!bastion", "*"}, "web", true},
      {{"!bastion"}, "web", false},  // a negation alone matches nothing
      {{"*a*b*c"}, "xxaxxbxxc", true},
      {{"*a*b*c"}, "xxaxxbxxcx", false},
      {{"**"}, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns[0] + " / " + c.host);
    EXPECT_EQ(hostMatches(c.patterns, c.host), c.match);
  }
}

TEST(SshConfig, Resolve) {
  struct Case {
    std::string name;
    std::string text;
    std::string host;
    HostOptions want;
  };
  const Case cases[] = {
      {"nothing applies", "Host other\n  User x\n", "web", {}},
      {"global lines before Host apply to all", "User all\nHost web\n  User w\n", "web", {.user = "all"}},
      {"first value wins", "Host web\n  User first\nHost *\n  User second\n  Port 2222\n", "web",
       {.user = "first", .port = 2222}},
      {"key=value and case", "HOST web\nhostname=10.0.0.1\nPORT = 22\nuser\t\"ana maria\"\n", "web",
       {.hostName = "10.0.0.1", .user = "ana maria", .port = 22}},
      {"several patterns", "Host db web\n  HostName %h.example.com\n", "web", {.hostName = "%h.example.com"}},
      {"negation", "Host * !web\n  User x\nHost *\n  User y\n", "web", {.user = "y"}},
      {"identity files add up", "Host web\n  IdentityFile ~/.ssh/a\nHost *\n  IdentityFile \"/k/b c\"\n", "web",
       {.identityFiles = {"~/.ssh/a", "/k/b c"}}},
      {"match blocks are skipped", "Match host web\n  User m\nHost web\n  User h\n", "web", {.user = "h"}},
      {"a Host after Match applies again", "Match all\n  Port 1\nHost *\n  Port 2\n", "web", {.port = 2}},
      {"comments, blanks and CRLF", "# c\r\n\r\n   # d\r\nHost web\r\n  User u\r\n", "web", {.user = "u"}},
      {"unknown keywords are ignored", "Host web\n  ForwardAgent yes\n  Ciphers x,y\n  User u\n", "web", {.user = "u"}},
      {"proxy jump list", "Host web\n  ProxyJump a@j1:2200,j2,[::1]:22,b@[fe80::1]\n", "web",
       {.proxyJump = std::vector<Jump>{{"a", "j1", 2200}, {"", "j2", 0}, {"", "::1", 22}, {"b", "fe80::1", 0}}}},
      {"proxy jump none wins when first", "Host web\n  ProxyJump none\nHost *\n  ProxyJump j\n", "web",
       {.proxyJump = std::vector<Jump>{}}},
      {"bare IPv6 jump", "ProxyJump u@fe80::1\n", "web", {.proxyJump = std::vector<Jump>{{"u", "fe80::1", 0}}}},
  };
  const Files none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.text, "/h/.ssh/config", c.host, "/h/.ssh", "/h", memory(none));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->hostName, c.want.hostName);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->identityFiles, c.want.identityFiles);
    EXPECT_EQ(got->proxyJump, c.want.proxyJump);
  }
}

TEST(SshConfig, Include) {
  const Files files{
      {"/h/.ssh/conf.d/10-web", "Host web\n  User from-include\n"},
      {"/h/.ssh/conf.d/20-all", "Port 2200\n"},
      {"/h/.ssh/extra", "Host web\n  HostName extra\nHost db\n  HostName db.extra\n"},
      {"/h/other", "User abs\n"},
      {"/h/.ssh/loop", "Include loop\n"},
      {"/h/.ssh/deep", "Include deep2\n"},
      {"/h/.ssh/deep2", "Include deep\n"},
      {"/h/.ssh/broken", "Port x\n"},
  };
  struct Case {
    std::string name;
    std::string text;
    HostOptions want;
    std::string error;
  };
  const Case cases[] = {
      {"glob, relative to ~/.ssh, in order", "Include conf.d/*\nUser late\n", {.user = "from-include", .port = 2200}, ""},
      {"an included Host line does not leak out", "Include extra\nUser top\n", {.hostName = "extra", .user = "top"}, ""},
      {"several words, ~ and absolute", "Include ~/other /h/.ssh/extra\n", {.hostName = "extra", .user = "abs"}, ""},
      {"inside a block that does not apply", "Host db\n  Include conf.d/*\nHost *\n  User u\n", {.user = "u"}, ""},
      {"inside a block that applies", "Host web\n  Include conf.d/*\n", {.user = "from-include", .port = 2200}, ""},
      {"a missing file is nothing", "Include nothing-here\nUser u\n", {.user = "u"}, ""},
      {"a file including itself", "Include loop\n", {}, "/h/.ssh/loop linha 1: Include em laço: /h/.ssh/loop"},
      {"two files including each other", "Include deep\n", {}, "/h/.ssh/deep2 linha 1: Include em laço: /h/.ssh/deep"},
      {"an error inside names that file", "Include broken\n", {}, "/h/.ssh/broken linha 1: porta inválida: x"},
      {"Include without a path", "Include\n", {}, "/h/.ssh/config linha 1: Include sem caminho"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.text, "/h/.ssh/config", "web", "/h/.ssh", "/h", memory(files));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->hostName, c.want.hostName);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->port, c.want.port);
  }
}

TEST(SshConfig, DepthLimit) {
  // A chain of distinct files deeper than the limit: refused, not followed for ever.
  Files files;
  for (int i = 0; i <= kMaxIncludeDepth + 1; ++i) {
    files["/h/.ssh/f" + std::to_string(i)] = "Include f" + std::to_string(i + 1) + "\n";
  }
  auto got = resolve("Include f0\n", "/h/.ssh/config", "web", "/h/.ssh", "/h", memory(files));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("Include aninhado além de 16 níveis"), std::string::npos) << got.error().text();
  files.erase("/h/.ssh/f" + std::to_string(kMaxIncludeDepth - 1));  // the chain now ends in time
  EXPECT_TRUE(resolve("Include f0\n", "/h/.ssh/config", "web", "/h/.ssh", "/h", memory(files)).ok());
}

TEST(SshConfig, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"Host web\n  User \"ana\n", "/c linha 2: aspas sem fechamento"},
      {"\nPort 0\n", "/c linha 2: porta inválida: 0"},
      {"Port 65536\n", "/c linha 1: porta inválida: 65536"},
      {"Port 22 23\n", "/c linha 1: port requer um valor"},
      {"User\n", "/c linha 1: user requer um valor"},
      {"ProxyJump a@,b\n", "/c linha 1: salto inválido em ProxyJump: a@"},
      {"ProxyJump j:99999\n", "/c linha 1: salto inválido em ProxyJump: j:99999"},
      {"ProxyJump j1,,j2\n", "/c linha 1: salto inválido em ProxyJump: "},
      {"ProxyJump [::1\n", "/c linha 1: salto inválido em ProxyJump: [::1"},
  };
  const Files none;
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto got = resolve(text, "/c", "web", "/h/.ssh", "/h", memory(none));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), error);
  }
  // Lines of a block that does not apply are not judged.
  EXPECT_TRUE(resolve("Host db\n  Port x\n", "/c", "web", "/h/.ssh", "/h", memory(none)).ok());
}

TEST(SshConfig, Tokens) {
  const Tokens t{"srv.example", "/home/ana", "ana", "root"};
  struct Case {
    bool path;
    std::string value, want, error;
  };
  const Case cases[] = {
      {false, "%h.internal", "srv.example.internal", ""},
      {false, "100%%", "100%", ""},
      {false, "%r", "", "HostName: símbolo %r não suportado em %r"},
      {true, "~/.ssh/id_%h", "/home/ana/.ssh/id_srv.example", ""},
      {true, "~", "/home/ana", ""},
      {true, "%d/keys/%u-%r", "/home/ana/keys/ana-root", ""},
      {true, "/k/a~b", "/k/a~b", ""},
      {true, "~bob/.ssh/id", "", "IdentityFile: ~usuário não suportado em ~bob/.ssh/id"},
      {true, "/k/%", "", "IdentityFile: % no fim de /k/%"},
      {true, "/k/%C", "", "IdentityFile: símbolo %C não suportado em /k/%C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = c.path ? expandPath(c.value, t) : expandHostName(c.value, t);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The files of this machine: glob order, links followed, directories skipped, no file no options.
TEST(SshConfig, ReadsTheUserFiles) {
  test::TempDir home;
  EXPECT_TRUE(readUserConfig(home.path(), "web").ok()) << "no ~/.ssh at all";
  std::filesystem::create_directories(home.path() + "/.ssh/conf.d/sub");
  home.file(".ssh/conf.d/b", "Host web\n  Port 2\n");
  home.file(".ssh/conf.d/a", "Host web\n  Port 1\n");
  home.file(".ssh/config", "Include conf.d/*\nHost web\n  User u\n");
  auto got = readUserConfig(home.path(), "web");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->port, 1);
  EXPECT_EQ(got->user, "u");
  std::filesystem::create_symlink(home.path() + "/.ssh/config", home.path() + "/.ssh/conf.d/0-self");
  got = readUserConfig(home.path(), "web");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("Include em laço"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace kv::cli::sshconfig
