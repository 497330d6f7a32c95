// `kestrelvane telnet`: its arguments, and a session with a real busybox telnetd on loopback under
// a pseudo-terminal of its own (typing, output, window size, exit code, modes restored).
#include <gtest/gtest.h>

#include "cli/args.h"
#include "local_peers.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

// busybox telnetd with /bin/sh on 127.0.0.1.
struct Busybox {
  const int port = testpeer::freePort();
  const testpeer::ServerGroup server{
      {"/bin/busybox", "telnetd", "-F", "-b", "127.0.0.1", "-p", std::to_string(port), "-l", "/bin/sh"}, port};
};

TEST(Telnet, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    std::string enter;
    std::string error;
  };
  const Case cases[] = {
      {{"telnet", "h"}, "h", 23, "", ""},
      {{"telnet", "::1", "2323"}, "::1", 2323, "", ""},
      {{"telnet", "--enter", "cr", "h", "65535"}, "h", 65535, "cr", ""},
      {{"telnet", "h", "--enter=lf"}, "h", 23, "lf", ""},
      {{"telnet", "h", "1", "--enter", "crlf"}, "h", 1, "crlf", ""},
      {{"telnet"}, "", 0, "", "telnet requer o HOST"},
      {{"telnet", "--enter", "cr"}, "", 0, "", "telnet requer o HOST"},
      {{"telnet", "h", "0"}, "", 0, "", "porta inválida: 0"},
      {{"telnet", "h", "65536"}, "", 0, "", "porta inválida: 65536"},
      {{"telnet", "h", "23x"}, "", 0, "", "porta inválida: 23x"},
      {{"telnet", "h", "-1"}, "", 0, "", "argumento inesperado: -1"},
      {{"telnet", "h", "23", "24"}, "", 0, "", "argumento inesperado: 24"},
      {{"telnet", "h", "--enter", "CR"}, "", 0, "", "--enter aceita cr, lf ou crlf"},
      {{"telnet", "h", "--enter"}, "", 0, "", "--enter requer um valor"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    if (!inv) continue;
    EXPECT_EQ(inv->command, Command::kTelnet);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
    EXPECT_EQ(inv->enter, c.enter);
  }
}

TEST(Telnet, SessionOnThisTerminal) {
  Busybox server;
  for (const std::string enter : {"crlf", "cr", "lf"}) {
    SCOPED_TRACE(enter);
    TempDir d;
    PtyRun run({"--data-dir", d.path() + "/data", "telnet", "127.0.0.1", std::to_string(server.port), "--enter", enter},
               100, 30);
    run.type("echo h''i\r");  // the quotes keep the echoed command line from matching
    ASSERT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
    run.clear();
    run.type("stty size\r");
    EXPECT_TRUE(run.waitFor("30 100")) << run.output();

    run.resize(120, 40);
    bool followed = false;  // the resize reaches the server asynchronously
    for (int i = 0; i < 20 && !followed; ++i) {
      run.clear();
      run.type("stty size\r");
      followed = run.waitFor("40 120", 1s);
    }
    EXPECT_TRUE(followed) << run.output();

    run.type("exit\r");
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
}

// A saved Telnet profile opens by name; a name no Telnet profile has is a host.
TEST(Telnet, SavedProfileOrHost) {
  Busybox server;
  TempDir d;
  const std::vector<std::string> dir{"--data-dir", d.path() + "/data"};
  auto with = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), dir.begin(), dir.end());
    return args;
  };
  const std::string profiles = R"([{"name":"bancada","kind":"telnet","host":"127.0.0.1","port":)" +
                               std::to_string(server.port) + R"(},{"name":"127.0.0.1","kind":"local"}])";
  ASSERT_EQ(runCli(with({"profiles", "import", d.file("p.json", profiles)})).code, 0);
  {
    PtyRun run(with({"telnet", "bancada"}), 80, 24);
    run.type("echo h''i\r");
    ASSERT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
    run.type("exit\r");
    EXPECT_EQ(run.wait(), 0) << run.err();
  }
  // "127.0.0.1" names a local profile, not a Telnet one: it is the host, dialled on port 23.
  auto r = runCli(with({"telnet", "127.0.0.1"}));
  EXPECT_NE(r.err.find("127.0.0.1:23"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 1);
}

// A hint on the way out at the start; "~." leaves; the end of a piped input closes the session.
TEST(Telnet, HintEscapeAndEndOfInput) {
  Busybox server;
  TempDir d;
  const std::vector<std::string> args{"--data-dir", d.path() + "/data", "telnet", "127.0.0.1",
                                      std::to_string(server.port)};
  {
    PtyRun run(args, 80, 24);
    run.type("echo h''i\r");
    ASSERT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
    EXPECT_EQ(run.err(), "kestrelvane: conectado; ~. no início de uma linha encerra, ~? mostra os escapes\n");
    run.type("~.");
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
  auto piped = runCli(args, "echo x\n", 20s);
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "") << "no hint without a terminal";
}

TEST(Telnet, RefusedConnectionIsReported) {
  TempDir d;
  const int port = testpeer::freePort();
  auto r = runCli({"--data-dir", d.path() + "/data", "telnet", "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused\n");
}

}  // namespace
}  // namespace kv::cli::test
