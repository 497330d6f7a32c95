// SSH and SFTP sessions through the real core against a real sshd on loopback: the host-key question
// as an "auth" event, terminal frames both ways, closing, and a frozen server found by keep-alive.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "ssh_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

const std::string kID = "22222222-3333-4444-8555-666666666666";

std::optional<Message> nextEvent(Core& core, const std::string& event, std::chrono::milliseconds limit = 30s) {
  return core.nextEvent(kID, event, limit);
}

class SSHSession : public RootSshSession {
 protected:
  SSHSession() : RootSshSession(kID) {}
};

TEST_F(SSHSession, ShellEchoAndClose) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh"));
  std::string seen;
  ASSERT_TRUE(core.sendFrame(ipc::kTerminal, kID + "echo th''rough the core; stty size\n"));
  EXPECT_TRUE(core.waitForOutput(kID, "through the core", seen)) << seen;
  EXPECT_TRUE(core.waitForOutput(kID, "24 80", seen)) << seen;
  // The approved key is on file: the host, its key type and key.
  const std::string trusted = testpeer::readFile(core.dataDir() + "/known_hosts");
  EXPECT_NE(trusted.find("[127.0.0.1]:" + std::to_string(server_.port()) + " ssh-ed25519 "), std::string::npos)
      << trusted;

  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  ASSERT_EQ(core.reply("c")->str("event"), "result");
  auto final = nextEvent(core, "state");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed") << final->text;
  EXPECT_FALSE(final->boolean("retryable"));
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST_F(SSHSession, SFTPOnlyReadyAndClose) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "sftp"));
  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  ASSERT_EQ(core.reply("c")->str("event"), "result");
  auto final = nextEvent(core, "state");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed") << final->text;
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST_F(SSHSession, FrozenServerFailsRetryable) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh", ",\"keepAliveSeconds\":1"));
  std::string seen;
  ASSERT_TRUE(core.sendFrame(ipc::kTerminal, kID + "echo al''ive\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "alive", seen)) << seen;
  const std::vector<long> frozen = server_.sessionTree();
  ASSERT_FALSE(frozen.empty());
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  auto final = nextEvent(core, "state", 30s);
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(final) << "keep-alive did not end the session";
  EXPECT_EQ(final->str("state"), "failed") << final->text;
  EXPECT_TRUE(final->boolean("retryable")) << final->text;
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

}  // namespace
}  // namespace kv::e2e
