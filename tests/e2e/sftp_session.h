// A fixture for file operations through the core: our own sshd, a throw-away user whose home the
// tests fill, and "sftp" sessions of the core logged in as that user with a key of its own.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sshd.h"

namespace kv::e2e {

class SftpUserSession : public ::testing::Test {
 protected:
  SftpUserSession(const std::string& password, CoreOptions options) : user_(password), core_(std::move(options)) {}

  void SetUp() override {
    key_ = testpeer::makeKey(sshd_.dir(), "client");
    sshd_.authorizeAsUser(user_.name(), key_ + ".pub");
    const passwd* pw = ::getpwnam(user_.name().c_str());
    ASSERT_NE(pw, nullptr);
    home_ = pw->pw_dir;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }

  // Opens "sftp" session `session`, accepts the host key when asked, and waits for "ready".
  // `profileExtra` (",\"k\":v...") adds members to the profile, `requestExtra` to the request;
  // `host` names our sshd.
  void openSftp(const std::string& session, const std::string& profileExtra = "",
                const std::string& host = "127.0.0.1", const std::string& requestExtra = "") {
    openSftpOn(core_, session, profileExtra, host, requestExtra);
  }
  // The same through another core (one restarted on the same data directory).
  void openSftpOn(Core& core, const std::string& session, const std::string& profileExtra = "",
                  const std::string& host = "127.0.0.1", const std::string& requestExtra = "") {
    const std::string profile = R"({"kind":"sftp","host":")" + host + R"(","port":)" + std::to_string(sshd_.port()) +
                                R"(,"user":")" + user_.name() + R"(","keyPath":)" + jsonQuoted(key_) + profileExtra +
                                "}";
    ASSERT_TRUE(core.request("open-" + session, "session.open",
                             ",\"session\":\"" + session + "\",\"profile\":" + profile + requestExtra));
    auto opened = core.reply("open-" + session);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->str("event"), "result") << opened->text;
    const auto settled = [&](const Message& m) {
      return m.str("event") == "state" && m.str("session") == session &&
             (m.str("state") == "ready" || m.str("state") == "failed");
    };
    auto ready = core.next([&](const Message& m) {
      return (m.str("session") == session && m.str("event") == "auth") || settled(m);
    });
    // The trust file already knows the key after the first session: no question then.
    if (ready && ready->str("event") == "auth") {
      ASSERT_EQ(ready->str("kind"), "hostkey") << ready->text;
      ASSERT_TRUE(core.request("yes", "auth.respond",
                               ",\"challengeID\":\"" + ready->str("challengeID") + "\",\"answer\":\"yes\""));
      auto answered = core.reply("yes");
      ASSERT_TRUE(answered);
      ASSERT_EQ(answered->str("event"), "result") << answered->text;
      ready = core.next(settled);
    }
    ASSERT_TRUE(ready) << [&] {
      std::string all;
      for (const auto& e : core.events) all += e.text + "\n";
      return all + core.stderrText() + sshd_.log();
    }();
    ASSERT_EQ(ready->str("state"), "ready") << ready->text;
  }

  // A path in the user's home, and files made there owned by the user.
  std::string remote(const std::string& name) const { return home_ + "/" + name; }
  void remoteFile(const std::string& name, const std::string& content, mode_t mode = 0644) {
    testpeer::writeFile(remote(name), content, std::filesystem::perms(mode));
    ASSERT_EQ(::chown(remote(name).c_str(), uid_, gid_), 0) << name;
    ASSERT_EQ(::chmod(remote(name).c_str(), mode), 0) << name;
  }

  // Freezes (or thaws) every process below our sshd's per-connection monitors, so that requests
  // sit unanswered while the connection stays up.
  void freezeServer(bool frozen) {
    if (frozen) {
      frozen_ = sshd_.freezeBelowMonitors();
    } else {
      testpeer::Sshd::thaw(frozen_);
      frozen_.clear();
    }
  }

  testpeer::Sshd sshd_;
  std::vector<long> frozen_;
  testpeer::TestUser user_;
  std::string key_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  Core core_;
  int counter_ = 0;
};

}  // namespace kv::e2e
