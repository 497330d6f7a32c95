// SSH logins through the real core against real sshd peers on loopback: a route through two jump
// hosts asking about each host key in route order, and every way of proving who the user is (key
// files, encrypted keys, PuTTY key files, a user certificate, the agent, password and
// keyboard-interactive, the further identity files of the request), each answered through "auth"
// events and ending in "ready", then "closed".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "harness.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kID = "33333333-4444-4555-8666-777777777777";

std::optional<Message> nextEvent(Core& core, const std::string& event, std::chrono::milliseconds limit = 30s) {
  return core.nextEvent(kID, event, limit);
}

// One question the core is expected to ask, in order, and the answer given.
struct Question {
  std::string kind;
  std::string hostSuffix;  // the event's "host" ends with this
  std::string prompt;      // checked when not empty
  std::string answer;
};

// Opens `profile`, answers `questions` in order, expects "ready", closes and expects "closed".
// `extra`: further members of the request.
void loginAndClose(Core& core, const std::string& profile, const std::vector<Question>& questions,
                   const std::string& label, const std::string& extra = "") {
  SCOPED_TRACE(label);
  ASSERT_TRUE(core.request("o", "session.open", ",\"session\":\"" + kID + "\",\"profile\":" + profile + extra));
  auto opened = core.reply("o");
  ASSERT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
  int n = 0;
  for (const auto& q : questions) {
    auto ev = nextEvent(core, "auth");
    ASSERT_TRUE(ev) << "no auth event " << n << " (" << q.kind << ")\n" << core.stderrText();
    EXPECT_EQ(ev->str("kind"), q.kind) << ev->text;
    const std::string host = ev->str("host");
    EXPECT_TRUE(host.ends_with(q.hostSuffix)) << "question " << n << ": " << ev->text;
    if (!q.prompt.empty()) {
      EXPECT_EQ(ev->str("prompt"), q.prompt) << ev->text;
    }
    const std::string id = "a" + std::to_string(n++);
    ASSERT_TRUE(core.request(id, "auth.respond",
                             ",\"session\":\"" + kID + "\",\"challengeID\":\"" + ev->str("challengeID") +
                                 "\",\"answer\":\"" + q.answer + "\""));
    auto answered = core.reply(id);
    ASSERT_TRUE(answered && answered->str("event") == "result") << (answered ? answered->text : "no reply");
  }
  // Every state up to "ready" is "connecting"; anything else ends the login.
  std::optional<Message> state;
  do {
    state = nextEvent(core, "state");
  } while (state && state->str("state") == "connecting");
  ASSERT_TRUE(state) << "no ready state";
  ASSERT_EQ(state->str("state"), "ready") << state->text;
  for (const auto& left : core.events) EXPECT_NE(left.str("event"), "auth") << "unexpected question: " << left.text;

  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  auto closing = core.reply("c");
  ASSERT_TRUE(closing && closing->str("event") == "result") << (closing ? closing->text : "no reply");
  auto final = nextEvent(core, "state");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed") << final->text;
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

std::string hopJSON(const testpeer::Sshd& server, const std::string& user, const std::string& keyPath) {
  return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) + ",\"user\":\"" + user +
         "\",\"keyPath\":\"" + keyPath + "\"}";
}

std::string profileJSON(const testpeer::Sshd& target, const std::string& user, const std::string& keyPath,
                        const std::string& extra = "") {
  return "{\"kind\":\"ssh\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(target.port()) + ",\"user\":\"" +
         user + "\",\"keyPath\":\"" + keyPath + "\"" + extra + "}";
}

std::string portSuffix(const testpeer::Sshd& s) { return ":" + std::to_string(s.port()); }

class SshLogins : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testpeer::makeTempDir("kv-e2e-logins"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The core without an agent of the test runner's own in reach.
  static CoreOptions noAgent() { return CoreOptions{.unsetEnv = {"SSH_AUTH_SOCK"}}; }

  std::string dir_;
};

TEST_F(SshLogins, RouteThroughTwoJumpHostsAsksEachHostInOrder) {
  const std::string key = testpeer::makeKey(dir_, "id");
  testpeer::Sshd first, second, target;
  for (auto* s : {&first, &second, &target}) s->authorize("root", key + ".pub");
  Core core(noAgent());
  const std::string profile =
      profileJSON(target, "root", key,
                  ",\"jumpHosts\":[" + hopJSON(first, "root", key) + "," + hopJSON(second, "root", key) + "]");
  loginAndClose(core, profile,
                {{"hostkey", portSuffix(first), "", "yes"},
                 {"hostkey", portSuffix(second), "", "yes"},
                 {"hostkey", portSuffix(target), "", "yes"}},
                "route");
  const std::string trusted = testpeer::readFile(core.dataDir() + "/known_hosts");
  for (auto* s : {&first, &second, &target}) {
    EXPECT_NE(trusted.find("[127.0.0.1]" + portSuffix(*s) + " ssh-ed25519 "), std::string::npos) << trusted;
  }
}

TEST_F(SshLogins, EveryLoginMethodReachesReady) {
  const std::string ppkDir = dir_ + "/ppk";
  fs::create_directories(ppkDir);
  const std::string script =
      (fs::path(__FILE__).parent_path() / "../../src/transport/ssh/testdata/make_ppk.py").lexically_normal().string();
  std::string out;
  ASSERT_EQ(testpeer::runCommand({"/usr/bin/python3", script, ppkDir}, &out), 0) << out;
  testpeer::TestUser user("l0gin-pw");
  testpeer::Agent agent;

  // What one case sets up on its server: the login user and key, and the secret question.
  struct Setup {
    std::string user;
    std::string keyPath;
    std::vector<Question> secrets;
  };
  const struct {
    std::string name;
    testpeer::SshdOptions server;
    bool useAgent;
    std::function<Setup(testpeer::Sshd&)> setup;
  } cases[] = {
      {"ed25519 key file", {}, false,
       [&](testpeer::Sshd& s) {
         const auto k = testpeer::makeKey(dir_, "plain");
         s.authorize("root", k + ".pub");
         return Setup{"root", k, {}};
       }},
      {"passphrase-protected key", {}, false,
       [&](testpeer::Sshd& s) {
         const auto k = testpeer::makeKey(dir_, "locked", "ed25519", "key-pass");
         s.authorize("root", k + ".pub");
         return Setup{"root", k, {{"passphrase", portSuffix(s), "Passphrase for SSH identity " + k, "key-pass"}}};
       }},
      {"PPK v2 encrypted", {}, false,
       [&](testpeer::Sshd& s) {
         const auto k = ppkDir + "/ed25519-v2-enc.ppk";
         s.authorize("root", ppkDir + "/ed25519.pub");
         return Setup{"root", k, {{"passphrase", portSuffix(s), "Passphrase for SSH identity " + k, "correct horse"}}};
       }},
      {"PPK v3 encrypted", {}, false,
       [&](testpeer::Sshd& s) {
         const auto k = ppkDir + "/ed25519-v3-enc.ppk";
         s.authorize("root", ppkDir + "/ed25519.pub");
         return Setup{"root", k, {{"passphrase", portSuffix(s), "Passphrase for SSH identity " + k, "correct horse"}}};
       }},
      {"user certificate", {.userCA = true}, false,
       [&](testpeer::Sshd& s) {
         const auto k = testpeer::makeKey(dir_, "certified");
         const auto cert = s.certify(k + ".pub", "root");
         return Setup{"root", cert, {}};
       }},
      {"agent", {}, true,
       [&](testpeer::Sshd& s) {
         const auto k = testpeer::makeKey(dir_, "agent-key");
         EXPECT_TRUE(agent.add(k));
         s.authorize("root", k + ".pub");
         return Setup{"root", "", {}};
       }},
      {"password", {}, false,
       [&](testpeer::Sshd& s) {
         return Setup{user.name(), "",
                      {{"password", portSuffix(s), "SSH password for " + user.name() + "@" + s.address(), "l0gin-pw"}}};
       }},
      {"keyboard-interactive", {.pam = true, .extraConfig = "PasswordAuthentication no"}, false,
       [&](testpeer::Sshd& s) {
         return Setup{user.name(), "", {{"keyboard-interactive", portSuffix(s), "Password: ", "l0gin-pw"}}};
       }},
  };
  for (const auto& c : cases) {
    testpeer::Sshd server(c.server);
    const Setup setup = c.setup(server);
    CoreOptions opts = noAgent();
    if (c.useAgent) opts = CoreOptions{.env = {{"SSH_AUTH_SOCK", agent.socket()}}};
    Core core(opts);
    std::vector<Question> questions{{"hostkey", portSuffix(server), "", "yes"}};
    questions.insert(questions.end(), setup.secrets.begin(), setup.secrets.end());
    const bool failedBefore = HasFailure();
    loginAndClose(core, profileJSON(server, setup.user, setup.keyPath), questions, c.name);
    if (!failedBefore && HasFailure()) ADD_FAILURE() << c.name << ": sshd log\n" << server.log();
  }
}

// The further identity files (the user's default keys) are tried in order after the agent on every
// hop: one that is missing, not a file, or refused by the server is passed over without a question.
TEST_F(SshLogins, FurtherIdentityFilesOnEveryHop) {
  const std::string good = testpeer::makeKey(dir_, "good");
  const std::string stranger = testpeer::makeKey(dir_, "stranger");
  fs::create_directories(dir_ + "/not-a-file");
  testpeer::Sshd jump, target;
  for (auto* s : {&jump, &target}) s->authorize("root", good + ".pub");
  Core core(noAgent());
  const std::string files = ",\"identityFiles\":[\"" + dir_ + "/missing\",\"" + dir_ + "/not-a-file\",\"" + stranger +
                            "\",\"" + good + "\"]";
  loginAndClose(core, profileJSON(target, "root", "", ",\"jumpHosts\":[" + hopJSON(jump, "root", "") + "]"),
                {{"hostkey", portSuffix(jump), "", "yes"}, {"hostkey", portSuffix(target), "", "yes"}}, "route",
                files);
}

// An empty name, a line break, key text instead of a path, more than sixteen: refused, nothing opened.
TEST_F(SshLogins, FurtherIdentityFilesRefused) {
  std::string many;
  for (int i = 0; i < 17; ++i) many += std::string(i == 0 ? "" : ",") + "\"/k/" + std::to_string(i) + "\"";
  const std::string cases[] = {
      "[\"\"]",
      "[\"/k/a\\nb\"]",
      "[\"-----BEGIN OPENSSH PRIVATE KEY-----\"]",
      "[" + many + "]",
  };
  testpeer::Sshd server;
  Core core(noAgent());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const std::string id = "o" + std::to_string(n++);
    ASSERT_TRUE(core.request(id, "session.open",
                             ",\"session\":\"" + kID + "\",\"profile\":" + profileJSON(server, "root", "") +
                                 ",\"identityFiles\":" + c));
    auto reply = core.reply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->str("event"), "error") << reply->text;
    EXPECT_EQ(reply->str("message"), "arquivos de identidade SSH inválidos");
  }
  EXPECT_TRUE(core.events.empty() || std::none_of(core.events.begin(), core.events.end(), [](const Message& m) {
                return m.str("event") == "state";
              }));
}

}  // namespace
}  // namespace kv::e2e
