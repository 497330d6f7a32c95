// `kestrelvane mosh` and `kestrelvane x11`: their arguments, and a Mosh session with a real
// mosh-server behind a real sshd, the login questions and the session on a pseudo-terminal.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/args.h"
#include "local_peers.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

// Parser only, no session. Accepted lines are compared field by field, refused ones by their exact
// text.
TEST(Wsl, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string user, host;
    int64_t port;
    std::string error;
  };
  // The port comes only from -p, as "-p 2222" or "-p=65535", and is 22 without it; "ana@srv:22" is
  // refused because the destination takes no port. The user is required, and -i and -J are not
  // options of these commands.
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

// Logs in through the host key and password questions, checks that the remote shell sees this
// terminal's size, and that leaving restores the terminal and ends the user's processes.
TEST(Wsl, MoshOnThisTerminal) {
  testpeer::Sshd server;
  testpeer::TestUser user("m0sh-cli");
  TempDir d;
  const std::string port = std::to_string(server.port());
  PtyRun run({"--data-dir", d.path() + "/data", "mosh", "-p", port, user.name() + "@127.0.0.1"}, 100, 30);
  ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + port)) << run.output() << run.err();
  run.type("yes\r");
  // Without its first letter, the text matches "Password" and "password" alike.
  ASSERT_TRUE(run.waitFor("assword")) << run.output() << run.err();
  run.type("m0sh-cli\r");
  // Only output after the login may satisfy the wait for the shell prompt.
  run.clear();
  ASSERT_TRUE(run.waitFor("$ ", 20s)) << run.output() << run.err();
  // The quotes keep the echo of the typed line from matching: it shows h''i, and "hi" appears only
  // once the shell has run the command.
  run.type("echo h''i; stty size\r");
  ASSERT_TRUE(run.waitFor("hi", 20s)) << run.output() << run.err();
  // stty prints rows before columns, so the 100 × 30 terminal reads "30 100".
  EXPECT_TRUE(run.waitFor("30 100")) << run.output();
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  // Remote processes may end a little after the client, so they get up to 10 s (500 × 20 ms).
  for (int i = 0; i < 500 && !user.processes().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(user.processes().empty());
}

// Shows that an X client started in the remote shell reaches the local Xvfb through ssh's X11
// forwarding.
TEST(Wsl, X11OnThisTerminal) {
  testpeer::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot run here";
  if (::access("/usr/bin/xauth", X_OK) != 0 || ::access("/usr/bin/xdpyinfo", X_OK) != 0) {
    GTEST_SKIP() << "xauth or xdpyinfo is not installed";
  }
  // ssh keeps its key and known hosts in the home of the password database: a home of the test's
  // own is mounted over it for kestrelvane and the core it starts.
  TempDir home;
  std::filesystem::create_directories(home.path() + "/.ssh");
  std::filesystem::permissions(home.path() + "/.ssh", std::filesystem::perms(0700));
  const std::string key = testpeer::makeKey(home.path() + "/.ssh", "id_ed25519");
  testpeer::Sshd server(testpeer::SshdOptions{.extraConfig = "X11Forwarding yes\nXAuthLocation /usr/bin/xauth\n"});
  server.authorize("root", key + ".pub");
  // Taken from the password database, not from $HOME, because that is where ssh looks.
  const std::string userHome = ::getpwuid(::getuid())->pw_dir;
  const char* oldDisplay = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards `oldDisplay` only
  // tells whether the variable was set.
  const std::string saved = oldDisplay != nullptr ? oldDisplay : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  TempDir d;
  {
    // In the shell command, $0 is the test's home and $1 the real one. The shift drops $1, so "$@"
    // is exactly the kestrelvane command line. The mount namespace is private, so the bind mount
    // stays invisible to the rest of the system.
    PtyRun run({"--data-dir", d.path() + "/data", "x11", "-p", std::to_string(server.port()), "root@127.0.0.1"}, 100,
               30,
               {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", home.path(), userHome});
    // The checks in this block are EXPECT, not ASSERT: an ASSERT would leave the function before
    // DISPLAY is put back below.
    EXPECT_TRUE(run.waitFor("(yes/no")) << run.output() << run.err();
    run.type("yes\r");
    EXPECT_TRUE(run.waitFor("# ", 20s)) << run.output() << run.err();
    run.clear();
    // "$?" is grep's status, 0 when the line was found. The typed echo still has the quotes, so
    // "x11-0-done" can only come from the command's output.
    run.type("xdpyinfo | grep 'name of display'; echo x11-\"$?\"-done\r");
    EXPECT_TRUE(run.waitFor("x11-0-done", 20s)) << run.output() << run.err();
    // A display on localhost is the forwarded one that sshd offers, not the Xvfb display named
    // directly.
    EXPECT_NE(run.output().find("name of display:    localhost:"), std::string::npos) << run.output();
    run.type("exit\r");
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
  // An unset variable and an empty one differ, so DISPLAY is removed if it wasn't there before.
  if (oldDisplay != nullptr) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace kv::cli::test
