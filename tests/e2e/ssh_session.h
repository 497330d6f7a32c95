// A fixture for SSH sessions through the core: our own sshd that lets a key of the test's in as
// root, and a session of the core that trusts the server's host key when asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "sshd.h"

namespace kv::e2e {

class RootSshSession : public ::testing::Test {
 protected:
  explicit RootSshSession(std::string session, testpeer::SshdOptions options = {})
      : session_(std::move(session)), server_(std::move(options)) {}

  void SetUp() override {
    keyDir_ = testpeer::makeTempDir("kv-e2e-key");
    key_ = testpeer::makeKey(keyDir_, "id");
    server_.authorize("root", key_ + ".pub");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(keyDir_, ec);
  }

  // The members of "session.open" for a session of `kind` as root with our key; `extra` follows.
  std::string openRequest(const std::string& kind, const std::string& extra = "") const {
    return ",\"session\":\"" + session_ + "\",\"profile\":{\"kind\":\"" + kind +
           "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server_.port()) +
           ",\"user\":\"root\",\"keyPath\":\"" + key_ + "\"}" + extra;
  }

  // Opens a session and approves the host key it asks about; true once "ready" came.
  bool openAndTrust(Core& core, const std::string& kind, const std::string& extra = "") {
    EXPECT_TRUE(core.request("o", "session.open", openRequest(kind, extra)));
    auto opened = core.reply("o");
    EXPECT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
    auto connecting = core.nextEvent(session_, "state");
    EXPECT_TRUE(connecting && connecting->str("state") == "connecting");
    auto question = core.nextEvent(session_, "auth");
    if (!question) return false;
    EXPECT_EQ(question->str("kind"), "hostkey");
    EXPECT_EQ(question->str("host"), server_.address());
    EXPECT_EQ(question->str("user"), "root");
    EXPECT_EQ(question->str("fingerprint"), server_.fingerprint());
    EXPECT_EQ(question->str("prompt"),
              "Trust host " + server_.address() + " with ssh-ed25519 key " + server_.fingerprint() + "?");
    EXPECT_FALSE(question->boolean("echo"));
    EXPECT_TRUE(core.request("a", "auth.respond",
                             ",\"session\":\"" + session_ + "\",\"challengeID\":\"" + question->str("challengeID") +
                                 "\",\"answer\":\"yes\""));
    auto answered = core.reply("a");
    EXPECT_TRUE(answered && answered->str("event") == "result") << (answered ? answered->text : "no reply");
    auto ready = core.nextEvent(session_, "state");
    if (!ready) return false;
    EXPECT_EQ(ready->str("state"), "ready") << ready->text;
    return ready->str("state") == "ready";
  }

  const std::string session_;
  testpeer::Sshd server_;
  std::string keyDir_;
  std::string key_;
};

}  // namespace kv::e2e
