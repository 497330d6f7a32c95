// `kestrelvane ssh` and `kestrelvane sftp`: their arguments, and sessions with a real sshd on
// loopback (the host-key question typed into a pseudo-terminal, a shell, the remote directory).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/args.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

// Checks the argument parser from a table of command lines, then runs the program itself against a
// server built anew for each test. The fixture makes two keys and authorizes one, so a test
// chooses login or refusal by the key it passes. Tests that need a terminal drive a
// pseudo-terminal and wait for expected text between inputs; the others compare the exit code and
// both outputs returned by runCli. Tests keep their state in a temporary data directory, where the
// content of known_hosts decides whether the host key is known, unknown or changed.
TEST(Ssh, Arguments) {
  struct Case {
    std::vector<std::string> args;
    // The host stays empty for a bare word such as srv: at this stage it may still be a saved
    // profile's name, which resolveSshTarget settles later.
    std::string user, host;
    int64_t port;
    std::string key;
    // A hop without a port of its own holds 0, unlike the destination's 22: j@a gives {j, a, 0}
    // and k@[::1]:2222 gives {k, ::1, 2222}. Hops keep the order of the command line, also across
    // repeated -J.
    std::vector<JumpHost> jumps;
    // When not empty, the refusal expected for the line; the values before it are then mere
    // fillers.
    std::string error;
  };
  // A port suffix belongs to hops only: j@a:2 is accepted while ana@srv:22 is refused, yet
  // ana@fe80::1 passes as a bare IPv6 address. Ports are tried on both sides of the range, with
  // 65535 taken and 0 and 65536 refused. The trailing comma of "j@a," makes an empty second hop,
  // hence the two spaces in its message.
  const Case cases[] = {
      {{"ssh", "ana@srv"}, "ana", "srv", 22, "", {}, ""},
      {{"sftp", "-p", "2222", "-i", "/k/id", "ana@10.0.0.1"}, "ana", "10.0.0.1", 2222, "/k/id", {}, ""},
      {{"ssh", "ana@[::1]", "-p=65535"}, "ana", "::1", 65535, "", {}, ""},
      {{"ssh", "ana@fe80::1"}, "ana", "fe80::1", 22, "", {}, ""},
      {{"ssh", "-J", "j@a,k@[::1]:2222,l@b:1,m@::2", "ana@srv"},
       "ana",
       "srv",
       22,
       "",
       {{"j", "a", 0}, {"k", "::1", 2222}, {"l", "b", 1}, {"m", "::2", 0}},
       ""},
      {{"ssh", "-J", "j@a", "-J", "k@[fe80::1]", "ana@srv"},
       "ana",
       "srv",
       22,
       "",
       {{"j", "a", 0}, {"k", "fe80::1", 0}},
       ""},
      {{"ssh"}, "", "", 0, "", {}, "ssh requer usuário@host"},
      {{"sftp", "-p", "22"}, "", "", 0, "", {}, "sftp requer usuário@host"},
      {{"ssh", "@srv"}, "", "", 0, "", {}, "destino inválido: @srv (use usuário@host)"},
      {{"ssh", "ana@"}, "", "", 0, "", {}, "destino inválido: ana@ (use usuário@host)"},
      {{"ssh", "ana@srv:22"}, "", "", 0, "", {}, "destino inválido: ana@srv:22 (use usuário@host)"},
      {{"ssh", "ana@[::1]:22"}, "", "", 0, "", {}, "destino inválido: ana@[::1]:22 (use usuário@host)"},
      {{"ssh", "ana@[::1"}, "", "", 0, "", {}, "destino inválido: ana@[::1 (use usuário@host)"},
      {{"ssh", "ana@[]"}, "", "", 0, "", {}, "destino inválido: ana@[] (use usuário@host)"},
      {{"ssh", "ana@a@b"}, "", "", 0, "", {}, "destino inválido: ana@a@b (use usuário@host)"},
      {{"ssh", "a@b", "c@d"}, "", "", 0, "", {}, "argumento inesperado: c@d"},
      {{"ssh", "-x", "a@b"}, "", "", 0, "", {}, "argumento inesperado: -x"},
      {{"ssh", "-p", "0", "a@b"}, "", "", 0, "", {}, "porta inválida: 0"},
      {{"ssh", "-p", "65536", "a@b"}, "", "", 0, "", {}, "porta inválida: 65536"},
      {{"ssh", "a@b", "-p"}, "", "", 0, "", {}, "-p requer um valor"},
      {{"ssh", "-i", "", "a@b"}, "", "", 0, "", {}, "-i requer um valor"},
      {{"ssh", "-J", "", "a@b"}, "", "", 0, "", {}, "-J requer um valor"},
      {{"ssh", "-J", "j@a,", "a@b"}, "", "", 0, "", {}, "salto inválido:  (use usuário@host[:porta])"},
      {{"ssh", "-J", "jump", "a@b"}, "a", "b", 22, "", {{"", "jump", 0}}, ""},  // the user comes later
      {{"ssh", "-J", "jump:x", "a@b"}, "", "", 0, "", {}, "porta inválida: x"},
      {{"ssh", "-J", "[jump", "a@b"}, "", "", 0, "", {}, "salto inválido: [jump (use usuário@host[:porta])"},
      {{"ssh", "-l", "ana", "-v", "srv"}, "ana", "", 22, "", {}, ""},
      {{"ssh", "-oUser=ana", "-o", "Port=2200", "-o", "IdentityFile=~/k", "srv"}, "ana", "", 2200, "~/k", {}, ""},
      {{"ssh", "-o", "ProxyJump=j@a:2", "srv"}, "", "", 22, "", {{"j", "a", 2}}, ""},
      {{"ssh", "-o", "Port=0", "srv"}, "", "", 0, "", {}, "porta inválida: 0"},
      {{"ssh", "-o", "User=", "srv"}, "", "", 0, "", {}, "-o User requer um valor"},
      {{"ssh", "-o", "Ciphers=x", "srv"}, "", "", 0, "", {}, "opção -o não suportada: Ciphers"},
      {{"ssh", "-l", "", "srv"}, "", "", 0, "", {}, "-l requer um valor"},
      {{"ssh", "-J", "j@a:", "a@b"}, "", "", 0, "", {}, "salto inválido: j@a: (use usuário@host[:porta])"},
      {{"ssh", "-J", "j@[::1]x", "a@b"}, "", "", 0, "", {}, "salto inválido: j@[::1]x (use usuário@host[:porta])"},
      {{"ssh", "-J", "j@a:99999", "a@b"}, "", "", 0, "", {}, "porta inválida: 99999"},
      {{"ssh", "-J", "j@[::1]:x", "a@b"}, "", "", 0, "", {}, "porta inválida: x"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // The rows share the same assertions, so a failure has to carry its command line to be found.
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    // A refused line leaves no invocation to compare, and the checks below dereference it.
    if (!inv) continue;
    EXPECT_EQ(inv->command, c.args[0] == "ssh" ? Command::kSsh : Command::kSftp);
    EXPECT_EQ(inv->user, c.user);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
    EXPECT_EQ(inv->keyPath, c.key);
    // Must stop the test rather than go on: the loop indexes inv->jumps by the expected count and
    // would read past the end of a shorter list.
    ASSERT_EQ(inv->jumps.size(), c.jumps.size());
    for (std::size_t i = 0; i < c.jumps.size(); ++i) {
      EXPECT_EQ(inv->jumps[i].user, c.jumps[i].user);
      EXPECT_EQ(inv->jumps[i].host, c.jumps[i].host);
      EXPECT_EQ(inv->jumps[i].port, c.jumps[i].port);
    }
  }
}

// Gives each test a running server that lets root in with key_ and not with stranger_. The second
// key serves both as a login to be refused and as a false host key on record.
class SshPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testpeer::makeKey(keys_.path(), "id");
    stranger_ = testpeer::makeKey(keys_.path(), "stranger");
    server_.authorize("root", key_ + ".pub");
  }
  std::string port() const { return std::to_string(server_.port()); }

  testpeer::Sshd server_;
  TempDir keys_;
  // Paths of the private keys; the public half lies at the same path with .pub added.
  std::string key_, stranger_;
};

// Follows a first connection from the host-key question to the shell's exit. The data directory
// starts without known_hosts, so the question has to come.
TEST_F(SshPeer, ShellOnThisTerminal) {
  TempDir d;
  PtyRun run({"--data-dir", d.path() + "/data", "ssh", "-i", key_, "-p", port(), "root@127.0.0.1"}, 100, 30);
  ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + port())) << run.output() << run.err();
  // The question is of use only if the user can compare the fingerprint, so it must be on the
  // screen too.
  EXPECT_NE(run.output().find(server_.fingerprint()), std::string::npos) << run.output();
  ASSERT_TRUE(run.waitFor("? (yes/no) ")) << run.output();
  run.type("y\r");  // neither yes nor no: asked again
  ASSERT_TRUE(run.waitFor("y\r\nResponda yes ou no: ")) << run.output();
  // Upper case on purpose: the answer is matched without regard to case.
  run.type("YES\r");
  // Forgets the dialogue so far, so that the waits below look at what the shell prints.
  run.clear();
  run.type("echo h''i; stty size\r");  // the quotes keep the echoed command line from matching
  ASSERT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
  // stty prints rows before columns, so the terminal created as 100 by 30 comes back as "30 100".
  EXPECT_TRUE(run.waitFor("30 100")) << run.output();
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
  // Modes left changed after the session could leave the user's own shell without echo or line
  // editing.
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

TEST_F(SshPeer, SftpPrintsTheRemoteDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    int code;
    std::string out;
  };
  // The jump row uses the same server as hop and as destination, so the single known_hosts line
  // covers both host-key checks.
  const Case cases[] = {
      {"direct", {"-i", key_, "-p", port()}, 0, "/root\n"},
      {"through a jump host", {"-i", key_, "-p", port(), "-J", "root@127.0.0.1:" + port()}, 0, "/root\n"},
      {"rejected key", {"-i", stranger_, "-p", port()}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps anything one run stores from helping the next.
    TempDir d;
    std::filesystem::create_directories(d.path() + "/data");
    d.file("data/known_hosts", server_.knownHostsLine());  // no question without a terminal
    std::vector<std::string> args{"--data-dir", d.path() + "/data", "sftp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("root@127.0.0.1");
    auto r = runCli(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The wording of a failed login is left open; it just must not be silent.
    if (c.code != 0) {
      EXPECT_NE(r.err, "");
    }
  }
}

// Without a terminal no question can be asked: an unknown key is refused with advice unless
// accept-new is given, and a changed key is always refused, naming the recorded key and its line.
TEST_F(SshPeer, HostKeyWithoutTerminal) {
  TempDir d;
  const std::string data = d.path() + "/data";
  const std::string trust = data + "/known_hosts";
  const std::vector<std::string> target{"-i", key_, "-p", port(), "root@127.0.0.1"};
  // The runs share one data directory, so the key one of them records is what the next one finds.
  // The steps below therefore depend on their order.
  auto sftp = [&](std::vector<std::string> options) {
    std::vector<std::string> args{"--data-dir", data, "sftp"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), target.begin(), target.end());
    return runCli(args);
  };
  const std::string address = "127.0.0.1:" + port();

  auto refused = sftp({});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  // Compares the first line with its newline. If there were none, find would give npos, adding 1
  // would wrap to 0, and the empty result would fail the comparison.
  EXPECT_EQ(refused.err.substr(0, refused.err.find('\n') + 1),
            "kestrelvane: chave desconhecida do host " + address + " (" + server_.fingerprint() +
                ") recusada: não há terminal para confirmá-la; use -o StrictHostKeyChecking=accept-new para "
                "aceitá-la e gravá-la\n");

  // The option is given once as a separate word with "=", and once attached to -o in lower case
  // with a space; both must mean the same.
  for (const auto& spelling : {std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new"},
                               std::vector<std::string>{"-ostricthostkeychecking accept-new"}}) {
    // The key recorded by the first pass would make the second one a known host, with no
    // acceptance to announce. Removing a file that does not exist is no error.
    std::filesystem::remove(trust);
    auto accepted = sftp(spelling);
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "/root\n");
    EXPECT_EQ(accepted.err, "kestrelvane: chave do host " + address + " aceita e gravada: " + server_.fingerprint() + "\n");
  }
  // Relies on the record left by the last pass of the loop.
  auto known = sftp({});
  EXPECT_EQ(known.code, 0) << "recorded: no question any more: " << known.err;
  EXPECT_EQ(known.err, "");

  // Another key on record for this address (the file's second line).
  std::istringstream other(testpeer::readFile(stranger_ + ".pub"));
  std::string type, blob;
  // A public key file reads "type blob comment"; the two extractions take the first two words and
  // leave the comment behind.
  other >> type >> blob;
  d.file("data/known_hosts", "# kept\n[127.0.0.1]:" + port() + " " + type + " " + blob + "\n");
  auto changed = sftp({"-o", "StrictHostKeyChecking=accept-new"});
  EXPECT_EQ(changed.code, 1);
  EXPECT_THAT(changed.err, ::testing::HasSubstr("SSH host key changed for " + address + " (received " +
                                                server_.fingerprint() + "). Connection refused\n"));
  EXPECT_THAT(changed.err, ::testing::EndsWith(
                               "\nkestrelvane: chave gravada para [127.0.0.1]:" + port() + ": " + type + " " +
                               testpeer::fingerprintOf(stranger_ + ".pub") + " (linha 2 de " + trust +
                               ")\nkestrelvane: se a troca da chave é esperada, esqueça a chave gravada com "
                               "kestrelvane --data-dir " + data + " known-hosts forget 127.0.0.1:" + port() +
                               " e conecte de novo para confirmar a nova chave\n"));
  // A refusal must leave the record byte for byte as it was, or the next attempt could find the
  // new key accepted.
  EXPECT_EQ(testpeer::readFile(trust), "# kept\n[127.0.0.1]:" + port() + " " + type + " " + blob + "\n");

  // The advised command forgets the old key; the new one is then accepted.
  auto forgot = runCli({"--data-dir", data, "known-hosts", "forget", "127.0.0.1:" + port()});
  EXPECT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(testpeer::readFile(trust), "# kept\n");
  auto renewed = sftp({"-o", "StrictHostKeyChecking=accept-new"});
  EXPECT_EQ(renewed.code, 0) << renewed.err;
  EXPECT_EQ(renewed.out, "/root\n");
}

// An empty piped input ends the ssh session at once instead of leaving it waiting.
TEST_F(SshPeer, EmptyPipedInputEndsTheSession) {
  TempDir d;
  std::filesystem::create_directories(d.path() + "/data");
  // With the key on record no question comes up, so the empty input reaches the session itself.
  d.file("data/known_hosts", server_.knownHostsLine());
  auto r = runCli({"--data-dir", d.path() + "/data", "ssh", "-i", key_, "-p", port(), "root@127.0.0.1"}, "", 20s);
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
}

// "~." after a line end leaves the session: the command ends with 0 in the terminal's own modes,
// and the remote shell ends with the closed channel.
TEST_F(SshPeer, EscapeLeavesTheSession) {
  TempDir d;
  std::filesystem::create_directories(d.path() + "/data");
  d.file("data/known_hosts", server_.knownHostsLine());
  PtyRun run({"--data-dir", d.path() + "/data", "ssh", "-i", key_, "-p", port(), "root@127.0.0.1"}, 80, 24);
  const std::string pidFile = d.path() + "/shell.pid";
  // The process number is written before "ready" is printed, so seeing that word means the file is
  // complete. It can be read here because the server shares this machine's file system.
  run.type("echo $$ >" + pidFile + "; echo rea''dy\r");
  ASSERT_TRUE(run.waitFor("ready\r\n")) << run.output() << run.err();
  const pid_t shell = std::stoi(testpeer::readFile(pidFile));
  // The return typed after the previous command puts the "~" at the start of a line, where the
  // escape counts.
  run.type("~.");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  EXPECT_TRUE(ended(shell)) << "the remote shell outlived the session";
}

TEST_F(SshPeer, SavedProfileByName) {
  TempDir d;
  std::filesystem::create_directories(d.path() + "/data");
  d.file("data/known_hosts", server_.knownHostsLine());
  // The port is inserted without quotes because the profile holds it as a JSON number. The key is
  // the one the server does not accept.
  const std::string profile = R"({"name":"caixa","kind":"ssh","host":"127.0.0.1","user":"root","port":)" + port() +
                              R"(,"keyPath":")" + stranger_ + R"("})";
  const std::vector<std::string> dir{"--data-dir", d.path() + "/data"};
  // Takes its arguments by value, so the data directory can be put in front of the command without
  // touching the caller's list.
  auto with = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), dir.begin(), dir.end());
    return args;
  };
  // Everything after this needs the profile: host, user and port come from it alone.
  ASSERT_EQ(runCli(with({"profiles", "save", d.file("caixa.json", profile)})).code, 0);
  // The saved key is refused by the server; -i on the command line replaces it.
  EXPECT_EQ(runCli(with({"sftp", "caixa"})).code, 1);
  auto r = runCli(with({"sftp", "-i", key_, "caixa"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/root\n");

  // The host key is already on record, so typing can start without waiting for a question.
  PtyRun run(with({"ssh", "-i", key_, "caixa"}), 80, 24);
  run.type("echo h''i\r");
  ASSERT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
}

}  // namespace
}  // namespace kv::cli::test
