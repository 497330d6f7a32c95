// The command line: the forms it accepts, and bad usage ending with the usage text and exit 2.
#include "cli/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kv::cli {
namespace {

using ::testing::HasSubstr;

TEST(Args, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string dataDir, shell, cwd, argument;
  };
  const Case cases[] = {
      {{"hello"}, Command::kHello, "", "", "", ""},
      {{"--data-dir", "/d", "hello"}, Command::kHello, "/d", "", "", ""},
      {{"--data-dir=/d e", "profiles", "list"}, Command::kProfilesList, "/d e", "", "", ""},
      {{"local"}, Command::kLocal, "", "", "", ""},
      {{"local", "--shell", "cmd", "--cwd=/tmp"}, Command::kLocal, "", "cmd", "/tmp", ""},
      {{"local", "--shell="}, Command::kLocal, "", "", "", ""},
      {{"profiles", "save", "p.json"}, Command::kProfilesSave, "", "", "", "p.json"},
      {{"profiles", "delete", "--odd-id"}, Command::kProfilesDelete, "", "", "", "--odd-id"},
      {{"profiles", "import", "all.json"}, Command::kProfilesImport, "", "", "", "all.json"},
      {{"--help"}, Command::kHelp, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = parseArgs(c.args);
    ASSERT_TRUE(inv.ok()) << inv.error().text();
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->dataDir, c.dataDir);
    EXPECT_EQ(inv->shell, c.shell);
    EXPECT_EQ(inv->cwd, c.cwd);
    EXPECT_EQ(inv->argument, c.argument);
  }
}

TEST(Args, BadUsageExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "falta o comando"},
      {{"--data-dir"}, "--data-dir requer um valor"},
      {{"--data-dir=", "hello"}, "--data-dir requer um valor"},
      {{"--verbose", "hello"}, "opção desconhecida: --verbose"},
      {{"connect"}, "comando desconhecido: connect"},
      {{"hello", "now"}, "argumento inesperado: now"},
      {{"local", "--shell"}, "--shell requer um valor"},
      {{"local", "--term", "xterm"}, "argumento inesperado: --term"},
      {{"profiles"}, "profiles requer list, save, delete ou import"},
      {{"profiles", "rename"}, "subcomando desconhecido: profiles rename"},
      {{"profiles", "save"}, "profiles save requer o ARQUIVO"},
      {{"profiles", "delete"}, "profiles delete requer o ID"},
      {{"profiles", "list", "all"}, "argumento inesperado: all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = test::runCli(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrelvane: " + c.message + "\n" + usageText());
  }
  auto help = test::runCli({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usageText());
}

}  // namespace
}  // namespace kv::cli
