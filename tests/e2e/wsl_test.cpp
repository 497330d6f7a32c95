// "x11" and "mosh" sessions through the core: what "session.open" refuses, a Mosh session to a real
// mosh-server on the test sshd (login questions through "auth", typing and reading in the terminal,
// the end), and an X11 session whose remote xdpyinfo reaches the forwarded display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "local_peers.h"
#include "sshd.h"
#include "terminal.h"

namespace kv::e2e {
namespace {

// Each test starts its own Core, so they can share this id. The first test opens with it again
// after each refusal, so a refused open must not leave the id taken.
const std::string kID = "21111111-2222-4333-8444-555555555555";
// Expected when "allowWSL" is missing, and for x11 also when it is given but the profile has a key
// file or jump hosts.
constexpr const char* kConsent = "Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil.";

// Builds the members of a "session.open" request. `profile` is the inside of the JSON object,
// without braces. Without consent the member is left out rather than sent as false. The text ends
// at the request's top level, so a caller may append members such as "cols".
std::string openMembers(const std::string& profile, bool allowWSL) {
  return ",\"session\":\"" + kID + "\",\"profile\":{" + profile + "}" + (allowWSL ? ",\"allowWSL\":true" : "");
}

// Answers one "auth" question; the challengeID copied from it ties the answer to it. True means
// the core accepted the answer, not that the login succeeded. `text` goes into the JSON as it is,
// so it must hold no quotes or backslashes.
bool answer(Core& core, const Message& question, const std::string& text) {
  if (!core.request("a", "auth.respond",
                    ",\"session\":\"" + kID + "\",\"challengeID\":\"" + question.str("challengeID") +
                        "\",\"answer\":\"" + text + "\"")) {
    return false;
  }
  auto r = core.reply("a");
  return r && r->str("event") == "result";
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  // 1500 tries 20 ms apart make about 30 seconds; the call after the loop gives `pred` a last
  // chance after the final sleep.
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The environment a process started with, one "NAME=value" per entry.
std::vector<std::string> environmentOf(long pid) {
  // The kernel separates the entries with NUL bytes, hence the binary mode and the '\0' delimiter.
  // If the file cannot be opened the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

std::string exeOf(long pid) {
  std::error_code ec;
  // With the error_code overload, a process that has just ended gives an empty path instead of an
  // exception, so the caller's comparison is simply false.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(WslSessions, RefusedBeforeAnythingRuns) {
  Core core;
  // Each row spoils one thing, or withholds consent, so that its message can be tied to one check.
  // A key file gets a different answer by kind: for mosh the destination is invalid, for x11 the
  // consent text is returned.
  const struct {
    const char* name;
    std::string profile;
    bool allowWSL;
    const char* message;
  } cases[] = {
      {"mosh port 0", R"("kind":"mosh","host":"h.example","user":"ana","port":0)", true, "Destino remoto inválido."},
      {"x11 port 0", R"("kind":"x11","host":"h.example","user":"ana","port":0)", true, "Destino remoto inválido."},
      {"mosh key file", R"("kind":"mosh","host":"h.example","user":"ana","port":22,"keyPath":"/k/id")", true,
       "Destino remoto inválido."},
      {"mosh bad user", R"("kind":"mosh","host":"h.example","user":"-ana","port":22)", true,
       "Verifique o nome de usuário SSH."},
      {"mosh without consent", R"("kind":"mosh","host":"h.example","user":"ana","port":22)", false, kConsent},
      {"x11 without consent", R"("kind":"x11","host":"h.example","user":"ana","port":22)", false, kConsent},
      {"x11 key file", R"("kind":"x11","host":"h.example","user":"ana","port":22,"keyPath":"/k/id")", true, kConsent},
      {"x11 jump host",
       R"("kind":"x11","host":"h.example","user":"ana","port":22,"jumpHosts":[{"host":"j","user":"ana","port":22}])",
       true, kConsent},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core.request("o", "session.open", openMembers(c.profile, c.allowWSL)));
    auto r = core.reply("o");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->str("event"), "error") << c.name << ": " << r->text;
    EXPECT_EQ(r->str("message"), c.message) << c.name;
  }
  // Port 22 (here a closed port) goes on past every check to the login, whose dial fails.
  const int closed = testpeer::freePort();
  // The open itself succeeds, since the dial happens afterwards; its failure arrives as a "failed"
  // state behind "connecting".
  ASSERT_TRUE(core.request(
      "o", "session.open",
      openMembers(R"("kind":"mosh","host":"127.0.0.1","user":"ana","port":)" + std::to_string(closed), true)));
  auto r = core.reply("o");
  ASSERT_TRUE(r && r->str("event") == "result") << (r ? r->text : "no reply");
  ASSERT_EQ(core.nextEvent(kID, "state")->str("state"), "connecting");
  auto failed = core.nextEvent(kID, "state");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->str("state"), "failed") << failed->text;
  // Compared as a prefix, because what follows "connect: " is the system's own wording.
  EXPECT_EQ(failed->str("message").rfind("dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: ", 0), 0u)
      << failed->text;
}

TEST(WslSessions, MoshToARealServer) {
  testpeer::Sshd server;
  testpeer::TestUser user("m0sh-e2e");
  Core core;
  // "cols" and "rows" are added after openMembers, so they belong to the request and not to the
  // profile.
  ASSERT_TRUE(core.request("o", "session.open",
                           openMembers(R"("kind":"mosh","host":"127.0.0.1","user":")" + user.name() + R"(","port":)" +
                                           std::to_string(server.port()),
                                       true) +
                               R"(,"cols":100,"rows":30)"));
  auto opened = core.reply("o");
  ASSERT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
  ASSERT_EQ(core.nextEvent(kID, "state")->str("state"), "connecting");

  auto hostkey = core.nextEvent(kID, "auth");
  ASSERT_TRUE(hostkey);
  EXPECT_EQ(hostkey->str("kind"), "hostkey");
  EXPECT_EQ(hostkey->str("fingerprint"), server.fingerprint());
  // The host key has to be accepted before the password question comes; the two answers cannot be
  // swapped.
  ASSERT_TRUE(answer(core, *hostkey, "yes"));
  auto password = core.nextEvent(kID, "auth");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->str("kind"), "password");
  EXPECT_EQ(password->str("user"), user.name());
  ASSERT_TRUE(answer(core, *password, "m0sh-e2e"));
  auto ready = core.nextEvent(kID, "state");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->str("state"), "ready") << ready->text;

  // mosh-client runs in the core's terminal with the minimal environment; the key is only there.
  std::string key;
  long client = -1;
  // By the "ready" state the client must already be a direct child of the core. It is recognised
  // by its executable, and -1 stays when none matches.
  for (long pid : testpeer::childrenOf(core.pid())) {
    if (exeOf(pid) == "/usr/bin/mosh-client") client = pid;
  }
  ASSERT_GT(client, 0);
  // A list of permitted names: a variable of the test's own environment that leaks through fails
  // here, with its entry printed.
  for (const std::string& e : environmentOf(client)) {
    const std::string name = e.substr(0, e.find('='));
    EXPECT_TRUE(name == "TERM" || name == "COLORTERM" || name == "LC_ALL" || name == "HOME" || name == "USER" ||
                name == "LOGNAME" || name == "TMPDIR" || name == "DISPLAY" || name == "XAUTHORITY" ||
                name == "MOSH_KEY")
        << e;
    // "MOSH_KEY=" is nine characters long, so the rest is the key.
    if (name == "MOSH_KEY") key = e.substr(9);
  }
  EXPECT_EQ(key.size(), 22u);
  {
    std::ifstream cmdline("/proc/" + std::to_string(client) + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    const std::string want = std::string("/usr/bin/mosh-client") + '\0' + "127.0.0.1" + '\0';
    EXPECT_EQ(args.substr(0, want.size()), want);
    // An empty key would be found at position 0 of whatever is searched, so the searches depend on
    // having one. On the command line the key could be read by other users through /proc, unlike
    // the environment.
    if (!key.empty()) {
      EXPECT_EQ(args.find(key), std::string::npos);
    }
  }
  // The bootstrap's SSH connection is gone; the mosh-server it started stays for the client.
  EXPECT_TRUE(eventually([&] { return server.sessionProcesses().empty(); }));

  std::string seen;
  // The terminal echoes the line as typed, with h''i, and the shell prints "hi"; so the wait below
  // is met by the command's output and not by the echo.
  ASSERT_TRUE(typeInto(core, kID, "echo h''i\n"));
  ASSERT_TRUE(waitForTerminal(core, kID, "hi", seen)) << seen;
  ASSERT_TRUE(typeInto(core, kID, "exit\n"));
  auto closed = core.nextEvent(kID, "state", 30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->str("state"), "closed") << closed->text;
  // Closing must leave nothing running: no child of the core here and no process of the test user
  // on the server's side.
  EXPECT_TRUE(eventually([&] { return testpeer::childrenOf(core.pid()).empty(); }));
  EXPECT_TRUE(eventually([&] { return user.processes().empty(); }));

  if (!key.empty()) {
    for (const auto& m : core.events) EXPECT_EQ(m.text.find(key), std::string::npos) << m.text;
    // The messages this test already took are searched as well as those in core.events.
    for (const auto* m : {&*opened, &*hostkey, &*password, &*ready, &*closed}) {
      EXPECT_EQ(m->text.find(key), std::string::npos);
    }
    EXPECT_EQ(core.stderrText().find(key), std::string::npos);
  }
}

TEST(WslSessions, X11ForwardsTheDisplay) {
  testpeer::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb cannot run here";
  if (::access("/usr/bin/xauth", X_OK) != 0 || ::access("/usr/bin/xdpyinfo", X_OK) != 0) {
    GTEST_SKIP() << "xauth or xdpyinfo is not installed";
  }
  // The distribution's ssh keeps its keys and known hosts in the home of the password database:
  // the core runs with a home of the test's own mounted over it.
  TempDir home;
  std::filesystem::create_directories(home.path() + "/.ssh");
  std::filesystem::permissions(home.path() + "/.ssh", std::filesystem::perms(0700));
  // The key has a default name that ssh tries by itself, because an x11 profile with a key file
  // would be refused.
  const std::string key = testpeer::makeKey(home.path() + "/.ssh", "id_ed25519");
  testpeer::Sshd server(testpeer::SshdOptions{.extraConfig = "X11Forwarding yes\nXAuthLocation /usr/bin/xauth\n"});
  server.authorize("root", key + ".pub");
  const std::string userHome = getpwuid(::getuid())->pw_dir;

  CoreOptions opts;
  opts.env = {{"DISPLAY", x.display()}, {"HOME", userHome}};
  // An XAUTHORITY inherited from the tester's desktop would point the client at another display's
  // cookies.
  opts.unsetEnv = {"XAUTHORITY"};
  // With "sh -c" the first operand is $0, so home.path() is $0 and userHome is $1. The shift drops
  // userHome and leaves the core's own command in "$@". The private propagation keeps the bind
  // mount inside this namespace, and exec lets the core take over the shell's process.
  opts.wrapper = {"/usr/bin/unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                  home.path(),
                  userHome};
  Core core(opts);
  ASSERT_TRUE(core.request(
      "o", "session.open",
      openMembers(R"("kind":"x11","host":"127.0.0.1","user":"root","port":)" + std::to_string(server.port()), true)));
  auto opened = core.reply("o");
  ASSERT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
  ASSERT_EQ(core.nextEvent(kID, "state")->str("state"), "connecting");
  auto ready = core.nextEvent(kID, "state");
  ASSERT_TRUE(ready);
  // "ready" comes before the login here: ssh is running in the terminal and asks there, so no
  // "auth" events are awaited.
  ASSERT_EQ(ready->str("state"), "ready") << ready->text;

  // ssh asks about the host key in the terminal itself.
  std::string seen;
  // The text stops before the closing part because ssh versions end this prompt differently, with
  // or without "[fingerprint]".
  ASSERT_TRUE(waitForTerminal(core, kID, "(yes/no", seen)) << seen;
  ASSERT_TRUE(typeInto(core, kID, "yes\n"));
  // Cleared so that the root prompt "# " is looked for in what follows the answer.
  seen.clear();
  ASSERT_TRUE(waitForTerminal(core, kID, "# ", seen)) << seen;
  // The echoed line holds "$?" in quotes, so "x11-0-done" can come only from the shell. The 0 is
  // grep's status, the last command of the pipe, and means that the line was found.
  ASSERT_TRUE(typeInto(core, kID, "xdpyinfo | grep 'name of display'; echo x11-\"$?\"-done\n"));
  ASSERT_TRUE(waitForTerminal(core, kID, "x11-0-done", seen)) << seen;
  EXPECT_NE(seen.find("name of display:    localhost:"), std::string::npos) << seen;
  // ssh saved the host key in the test's directory, which shows that the mount took effect and the
  // real home was not used.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/.ssh/known_hosts"));

  ASSERT_TRUE(typeInto(core, kID, "exit\n"));
  auto closed = core.nextEvent(kID, "state", 30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->str("state"), "closed") << closed->text;
  EXPECT_TRUE(eventually([&] { return testpeer::childrenOf(core.pid()).empty(); }));
}

}  // namespace
}  // namespace kv::e2e
