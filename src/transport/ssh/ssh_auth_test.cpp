// Authentication of one hop against a real sshd: host-key questions, key files, the agent,
// password, keyboard-interactive (PAM), user certificates, and the texts of each refusal.
#include <gtest/gtest.h>

#include "transport/open.h"
#include "transport/ssh/connection.h"
#include "transport/ssh/identity.h"
#include "transport/ssh/ssh_test_support.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;

// RefusalTexts and AgentOnlyWithoutKeyFile compare this text exactly, so rewording the message in
// the client means changing it here too. It stands for a key file that was read fine but that the
// server turned down, as opposed to a file that could not be read.
const char* kKeyRefused =
    "A chave SSH foi aberta, mas o servidor recusou a autenticação. Confira o usuário e a chave pública autorizada.";
const char* kNotAccepted = "O servidor não aceitou a autenticação exclusiva por certificado OpenSSH.";

class AuthTest : public ::testing::Test {
 protected:
  // An agent inherited from the developer's shell could log in by itself or change the list of
  // attempted methods, so each test starts without one.
  void SetUp() override { ::unsetenv("SSH_AUTH_SOCK"); }
  // AgentOnlyWithoutKeyFile sets the variable for the whole process. TearDown also runs after a
  // failed ASSERT, so the setting cannot reach the next test.
  void TearDown() override { ::unsetenv("SSH_AUTH_SOCK"); }

  Result<std::shared_ptr<Connection>> open(const Config& c, const Ask& ask) {
    return Open(Context::background(), ask, c);
  }
  // The path is the same for all servers and the content is the line of one server. A test with
  // several servers therefore calls this right before the open that reads the file.
  std::string knownHosts(const testpeer::Sshd& server) {
    const std::string path = scratch_.path("known_hosts");
    testpeer::writeFile(path, server.knownHostsLine());
    return path;
  }
  // Success gives "", which lets UserCertificates write "" for a row that must log in, and error()
  // is not touched on a good result.
  static std::string text(const Result<std::shared_ptr<Connection>>& r) { return r.ok() ? "" : r.error().text(); }

  Scratch scratch_;
  ScriptedAsk ask_;
};

TEST_F(AuthTest, UnknownHostKeyIsAskedOnceThenTrusted) {
  testpeer::Sshd server;
  const std::string key = testpeer::makeKey(scratch_.dir(), "id");
  server.authorize("root", key + ".pub");
  const std::string kh = scratch_.path("data/known_hosts");  // directory and file made on the way
  auto conn = open(configFor(server, "root", key, kh), ask_.ask());
  ASSERT_TRUE(conn.ok()) << text(conn);
  const auto asked = ask_.asked();
  // Logging in with the key file adds no question of its own, so the host key is the one thing
  // asked.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "hostkey");
  EXPECT_EQ(asked[0].host, server.address());
  EXPECT_EQ(asked[0].user, "root");
  EXPECT_EQ(asked[0].fingerprint, server.fingerprint());
  EXPECT_EQ(asked[0].prompt, "Trust host " + server.address() + " with ssh-ed25519 key " + server.fingerprint() + "?");
  EXPECT_FALSE(asked[0].echo);
  (void)(*conn)->Close();

  // A fresh ScriptedAsk starts with an empty record. If it is still empty after the second open,
  // the approval was written to kh and read back from there.
  ScriptedAsk again;
  auto second = open(configFor(server, "root", key, kh), again.ask());
  ASSERT_TRUE(second.ok()) << text(second);
  EXPECT_TRUE(again.asked().empty());
}

// Two forms of refusal are told apart: texts wrapped in the "SSH handshake failed for
// user@address" prefix, and complete Portuguese messages that stand without it.
TEST_F(AuthTest, RefusalTexts) {
  testpeer::Sshd server;
  const std::string key = testpeer::makeKey(scratch_.dir(), "id");
  const std::string stranger = testpeer::makeKey(scratch_.dir(), "stranger");
  server.authorize("root", key + ".pub");
  const std::string handshake = "SSH handshake failed for root@" + server.address() + ": ";
  struct Case {
    std::string name;
    std::string keyPath;
    bool knownHost;
    std::map<std::string, std::string> answers;
    bool withAsk;
    std::string want;
  };
  // The answer "Yes" with a capital is expected not to approve the host key. The two rows with the
  // stranger key want the same text: once a key file was loaded and refused, that is what gets
  // reported, even if a password was tried and failed afterwards.
  const Case cases[] = {
      {"host key not approved", key, false, {{"hostkey", "Yes"}}, true, handshake + "SSH host key was not approved"},
      {"unknown host without Ask", key, false, {}, false, handshake + "unknown SSH host key requires user approval"},
      {"key loaded, server refused", stranger, true, {}, false, kKeyRefused},
      {"key loaded, refused, password wrong too", stranger, true, {{"password", "nope"}}, true, kKeyRefused},
      {"missing key file",
       scratch_.path("missing"),
       true,
       {},
       true,
       "Não foi possível ler a chave SSH. Verifique o arquivo e as permissões."},
      {"no key, no agent, no Ask",
       "",
       true,
       {},
       false,
       handshake + "ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain"},
  };
  for (const auto& c : cases) {
    // Rows about an unknown host start from a file emptied again for each of them, so nothing
    // stored by one row can answer for the next.
    const std::string kh = c.knownHost ? knownHosts(server) : scratch_.path("empty_known_hosts");
    if (!c.knownHost) testpeer::writeFile(kh, "");
    ScriptedAsk ask;
    ask.answers = c.answers;
    // A default-constructed Ask stands for a caller that cannot be questioned. An unknown host key
    // then has to fail with its own text instead of being accepted.
    auto conn = open(configFor(server, "root", c.keyPath, kh), c.withAsk ? ask.ask() : Ask());
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), c.want) << c.name;
    if (!c.knownHost) {
      EXPECT_EQ(testpeer::readFile(kh), "") << c.name << ": nothing trusted";
    }
  }
}

TEST_F(AuthTest, PasswordThenKeyboardInteractive) {
  testpeer::TestUser user("s3cret-pw");
  // With PAM the keyboard-interactive method asks "Password:"; password logins are off so it is
  // the one that has to work.
  testpeer::Sshd server({.pam = true, .extraConfig = "PasswordAuthentication no"});
  // This one keeps the default settings, so the password method works here and its question comes
  // from the client.
  testpeer::Sshd plain;
  const struct {
    testpeer::Sshd* server;
    // Used twice: as the key under which the answer is scripted and as the kind the question must
    // carry.
    std::string kind;
    // The password prompt names user and address, while the keyboard-interactive prompt is the
    // bare text sent by PAM. That is why host and user are also checked as separate fields below.
    std::string prompt;
  } cases[] = {
      {&plain, "password", "SSH password for " + user.name() + "@" + plain.address()},
      {&server, "keyboard-interactive", "Password: "},
  };
  for (const auto& c : cases) {
    ScriptedAsk ask;
    ask.answers = {{c.kind, "s3cret-pw"}};
    auto conn = open(configFor(*c.server, user.name(), "", knownHosts(*c.server)), ask.ask());
    ASSERT_TRUE(conn.ok()) << c.kind << ": " << text(conn) << "\n" << c.server->log();
    const auto asked = ask.asked();
    ASSERT_EQ(asked.size(), 1u) << c.kind;
    EXPECT_EQ(asked[0].kind, c.kind);
    EXPECT_EQ(asked[0].prompt, c.prompt);
    EXPECT_EQ(asked[0].host, c.server->address());
    EXPECT_EQ(asked[0].user, user.name());
    EXPECT_FALSE(asked[0].echo);
    OutputCollector out(*conn);
    const std::string cmd = "echo I am $(whoami)\n";
    ASSERT_TRUE((*conn)->Write(std::span<const char>(cmd.data(), cmd.size())).ok());
    EXPECT_TRUE(out.waitFor("I am " + user.name())) << out.seen();
  }

  // A wrong answer: each method once, then the summary of what was tried.
  ScriptedAsk wrong;
  // Both answers are scripted, so an unexpected keyboard-interactive question would be answered
  // and show up in kinds() below.
  wrong.answers = {{"password", "bad"}, {"keyboard-interactive", "bad"}};
  auto refused = open(configFor(plain, user.name(), "", knownHosts(plain)), wrong.ask());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "SSH handshake failed for " + user.name() + "@" + plain.address() +
                                        ": ssh: unable to authenticate, attempted methods [none publickey password "
                                        "keyboard-interactive], no supported methods remain");
  EXPECT_EQ(wrong.kinds(), std::vector<std::string>{"password"}) << "keyboard-interactive without PAM asks nothing";

  // The user cancels: the Ask error ends the attempt, inside the handshake text.
  auto cancelled = open(configFor(server, user.name(), "", knownHosts(server)), ScriptedAsk{}.ask());
  // The ScriptedAsk here has no answers at all, so the first question, which is the
  // keyboard-interactive one on this server, comes back as an error.
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "SSH handshake failed for " + user.name() + "@" + server.address() +
                                          ": no answer for keyboard-interactive");
}

// With neither key path nor Ask, the agent is the one source of credentials left. The host key has
// to be known beforehand, since nobody could approve it.
TEST_F(AuthTest, AgentOnlyWithoutKeyFile) {
  testpeer::Sshd server;
  testpeer::Agent agent;
  const std::string key = testpeer::makeKey(scratch_.dir(), "agent_key");
  const std::string stranger = testpeer::makeKey(scratch_.dir(), "stranger");
  server.authorize("root", key + ".pub");
  ASSERT_TRUE(agent.add(key));
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);

  auto conn = open(configFor(server, "root", "", knownHosts(server)), Ask());
  ASSERT_TRUE(conn.ok()) << text(conn);
  OutputCollector out(*conn);
  // The shell drops the two quotes and prints "via agent", while the echo of the typed line still
  // contains them. The text waited for can only be real output.
  const std::string cmd = "echo via ag''ent\n";
  ASSERT_TRUE((*conn)->Write(std::span<const char>(cmd.data(), cmd.size())).ok());
  EXPECT_TRUE(out.waitFor("via agent"));

  // A key file of its own means the agent is not used.
  auto refused = open(configFor(server, "root", stranger, knownHosts(server)), Ask());
  // The agent still holds the authorized key at this point, so falling back to it would have
  // logged in.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kKeyRefused);
}

TEST_F(AuthTest, UserCertificates) {
  testpeer::Sshd server({.userCA = true});
  testpeer::Sshd noCA;
  testpeer::Sshd sha1Only({.userCA = true, .extraConfig = "PubkeyAcceptedAlgorithms ssh-rsa-cert-v01@openssh.com"});
  const std::string ed = testpeer::makeKey(scratch_.dir(), "ed");
  const std::string rsa = testpeer::makeKey(scratch_.dir(), "rsa", "rsa");
  const std::string edCert = server.certify(ed + ".pub", "root");
  const std::string wrongPrincipal = testpeer::makeKey(scratch_.dir(), "other");
  // The CA is right but the certificate is made out to "alice" while the login is for "root". This
  // isolates the principal check from the CA check.
  const std::string otherCert = server.certify(wrongPrincipal + ".pub", "alice");
  // sha1Only has a CA of its own: certify the RSA key with it for both servers that take RSA.
  const std::string rsaCert = sha1Only.certify(rsa + ".pub", "root");
  testpeer::Sshd rsaServer({.userCA = true});
  // The server already exists when its CA file is replaced, which works because sshd reads the
  // file when it checks a certificate. Both RSA rows can then use one certificate and differ in
  // the signature algorithms the server takes.
  testpeer::writeFile(rsaServer.caKey() + ".pub", testpeer::readFile(sha1Only.caKey() + ".pub"));

  const struct {
    std::string name;
    testpeer::Sshd* server;
    std::string cert;
    std::string want;  // "" = logged in
  } cases[] = {
      {"ed25519 certificate", &server, edCert, ""},
      {"rsa certificate signs with SHA-2", &rsaServer, rsaCert, ""},
      {"server takes only SHA-1 RSA certificates", &sha1Only, rsaCert, kNotAccepted},
      {"server without the CA", &noCA, edCert, kNotAccepted},
      {"not a principal", &server, otherCert, "O certificado OpenSSH não inclui este usuário."},
  };
  for (const auto& c : cases) {
    ScriptedAsk ask;
    auto conn = open(configFor(*c.server, "root", c.cert, knownHosts(*c.server)), ask.ask());
    // EXPECT lets the remaining rows run after a mismatch, so the result has to be tested again
    // before Close is called on it.
    EXPECT_EQ(text(conn), c.want) << c.name << "\n" << c.server->log();
    if (conn.ok()) (void)(*conn)->Close();
  }
}

TEST_F(AuthTest, CertificateModeRefusesAServerThatLetsEveryoneIn) {
  testpeer::TestUser user("");
  testpeer::Sshd server({.userCA = true, .extraConfig = "PermitEmptyPasswords yes"});
  const std::string key = testpeer::makeKey(scratch_.dir(), "id");
  const std::string cert = server.certify(key + ".pub", user.name());
  // The empty password lets a plain login in with "none".
  auto plain = open(configFor(server, user.name(), "", knownHosts(server)), Ask());
  // This login must work first. Otherwise the refusal below could come from a broken account or
  // server and would say nothing about certificate mode.
  ASSERT_TRUE(plain.ok()) << text(plain) << "\n" << server.log();
  (void)(*plain)->Close();
  // The certificate is signed by the server's CA and names this user, so nothing is wrong with it.
  // The open must still fail, because a server that accepts "none" lets the user in without
  // checking the certificate.
  auto conn = open(configFor(server, user.name(), cert, knownHosts(server)), Ask());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), kNotAccepted);
  // Callers can recognise the failure by its kind, without comparing the Portuguese text.
  EXPECT_TRUE(conn.error().is(kUserCertificateError));
}

}  // namespace
}  // namespace kv::transport::ssh
