// `kestrelvane mosh` and `kestrelvane x11`: their arguments, and a Mosh session with a real
// mosh-server behind a real sshd, the login questions and the session on a pseudo-terminal.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

TEST(Wsl, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string user, host;
    int64_t port;
    std::string error;
  };
  const Case cases[] = {
      {{"mosh", "ana@srv"}, "ana", "srv", 22, ""},
      {{"x11", "-p", "2222", "ana@10.0.0.1"}, "ana", "10.0.0.1", 2222, ""},
      {{"mosh", "ana@[::1]", "-p=65535"}, "ana", "::1", 65535, ""},
      {{"mosh"}, "", "", 0, "mosh requer usuário@host"},
      {{"x11", "-p", "22"}, "", "", 0, "x11 requer usuário@host"},
      {{"mosh", "srv"}, "", "", 0, "destino inválido: srv (use usuário@host)"},
      {{"x11", "ana@srv:22"}, "", "", 0, "destino inválido: ana@srv:22 (use usuário@host)"},
      {{"mosh", "-i", "/k/id", "a@b"}, "", "", 0, "argumento inesperado: -i"},
      {{"x11", "-J", "j@a", "a@b"}, "", "", 0, "argumento inesperado: -J"},
      {{"mosh", "a@b", "c@d"}, "", "", 0, "argumento inesperado: c@d"},
      {{"mosh", "-p", "0", "a@b"}, "", "", 0, "porta inválida: 0"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    if (!inv) continue;
    EXPECT_EQ(inv->command, c.args[0] == "mosh" ? Command::kMosh : Command::kX11);
    EXPECT_EQ(inv->user, c.user);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
  }
}

TEST(Wsl, MoshOnThisTerminal) {
  testpeer::Sshd server;
  testpeer::TestUser user("m0sh-cli");
  TempDir d;
  const std::string port = std::to_string(server.port());
  PtyRun run({"--data-dir", d.path() + "/data", "mosh", "-p", port, user.name() + "@127.0.0.1"}, 100, 30);
  ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + port)) << run.output() << run.err();
  run.type("yes\r");
  ASSERT_TRUE(run.waitFor("assword")) << run.output() << run.err();
  run.type("m0sh-cli\r");
  run.clear();
  ASSERT_TRUE(run.waitFor("$ ", 20s)) << run.output() << run.err();
  run.type("echo h''i; stty size\r");
  ASSERT_TRUE(run.waitFor("hi", 20s)) << run.output() << run.err();
  EXPECT_TRUE(run.waitFor("30 100")) << run.output();
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  for (int i = 0; i < 500 && !user.processes().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(user.processes().empty());
}

}  // namespace
}  // namespace kv::cli::test
