// Host-key trust: fingerprints against ssh-keygen, the trust file's preparation and appends, and the
// verifier's flow with a scripted Ask.
#include "transport/ssh/host_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/ssh/host_key_test_support.h"
#include "transport/ssh/known_hosts.h"
#include "util/latch.h"

namespace kv::transport::ssh {
namespace {

namespace fs = std::filesystem;
using trust_testing::keys;
using trust_testing::readFile;
using trust_testing::TempDir;
using trust_testing::TestKey;
using trust_testing::writeFile;

HostKey hostKey(const TestKey& k) { return HostKey{k.type, k.blob}; }

fs::perms mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

std::vector<std::string> entryLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string line(const std::string& name, const TestKey& k) { return name + " " + k.type + " " + k.base64; }

// An Ask that records every challenge and gives one scripted answer.
class FakeAsk {
 public:
  explicit FakeAsk(std::string answer = "yes") : answer_(std::move(answer)) {}
  // Runs before answering, on the asking thread.
  std::function<void()> before;
  std::optional<Error> fail;

  Ask ask() {
    return [this](Context&, const Challenge& c) -> Result<Secret> {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(c);
      }
      if (before) before();
      if (fail) return *fail;
      return Secret(answer_);
    };
  }
  std::vector<Challenge> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<Challenge> seen_;
};

class TrustFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Inside a data directory that does not exist yet.
  std::string path = dir.file("data/known_hosts");
  ContextPtr ctx = Context::background();

  Status verify(const Ask& ask, const std::string& address, const TestKey& key) {
    return verifyHostKey(*ctx, ask, path, address, "127.0.0.1:22", "alice", hostKey(key));
  }
};

TEST(HostKeyTest, FingerprintsMatchSshKeygen) {
  for (const TestKey* k : {&keys().ed25519, &keys().ecdsa, &keys().rsa}) {
    SCOPED_TRACE(k->type);
    ASSERT_TRUE(k->fingerprint.starts_with("SHA256:"));
    EXPECT_EQ(fingerprintSHA256(k->blob), k->fingerprint);
  }
}

TEST_F(TrustFileTest, PrepareCreatesPrivateDirectoriesAndFile) {
  const std::string deep = dir.file("a/b/known_hosts");
  ASSERT_TRUE(prepareKnownHosts(deep).ok());
  EXPECT_EQ(mode(dir.file("a")), fs::perms::owner_all);
  EXPECT_EQ(mode(dir.file("a/b")), fs::perms::owner_all);
  EXPECT_EQ(mode(deep), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(deep), "");
}

TEST_F(TrustFileTest, PrepareRestrictsAnExistingFileAndKeepsItsContent) {
  for (const fs::perms before : {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read,
                                 fs::perms::none}) {
    const std::string p = dir.file("known_hosts");
    writeFile(p, "example.com ssh-ed25519 AAAA\n");
    fs::permissions(p, before);
    ASSERT_TRUE(prepareKnownHosts(p).ok());
    EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(p), "example.com ssh-ed25519 AAAA\n");
  }
}

TEST_F(TrustFileTest, PrepareRefusesWhatIsNotARegularFile) {
  EXPECT_EQ(trust_testing::errorText(prepareKnownHosts("")), "known_hosts file path is required");

  fs::create_directories(dir.file("isdir"));
  EXPECT_EQ(trust_testing::errorText(prepareKnownHosts(dir.file("isdir"))), "known_hosts is not a regular file");

  // A link is refused, not followed: its target keeps its mode, a dangling one gets no file.
  const std::string target = dir.file("target");
  writeFile(target, "");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, dir.file("link"));
  EXPECT_EQ(trust_testing::errorText(prepareKnownHosts(dir.file("link"))), "known_hosts is not a regular file");
  EXPECT_EQ(mode(target), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  EXPECT_EQ(trust_testing::errorText(prepareKnownHosts(dir.file("dangling"))), "known_hosts is not a regular file");
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

TEST_F(TrustFileTest, CheckAnswers) {
  const auto& a = keys().ed25519;
  const auto& b = keys().ed25519b;
  fs::create_directories(dir.file("data"));
  fs::create_directories(dir.file("isdir"));
  const struct {
    const char* name;
    std::string file;
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"accepted", line("example.com", a) + "\n", path, ""},
      {"no entry", line("other.com", a) + "\n", path, "no SSH host key recorded for this host"},
      {"changed", line("example.com", b) + "\n", path,
       "SSH host key changed for example.com:22 (received " + a.fingerprint + "). Connection refused"},
      {"revoked passes unchanged", "@revoked example.com " + a.type + " " + a.base64 + "\n" + line("example.com", a),
       path, "SSH host key for example.com:22 has been revoked"},
      {"malformed line of this host", "example.com ssh-ed25519 ***\n", path,
       "cannot read SSH host trust: known_hosts line 1: invalid key encoding"},
      {"no path", "", "", "cannot prepare SSH host trust: known_hosts file path is required"},
      {"path is a directory", "", dir.file("isdir"),
       "cannot prepare SSH host trust: known_hosts is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == path) writeFile(path, c.file);
    const Status st = checkKnownHost(c.path, "example.com:22", "127.0.0.1:22", hostKey(a));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(trust_testing::errorText(st), c.error);
    }
  }
  writeFile(path, line("other.com", a) + "\n");
  EXPECT_TRUE(unknownHost(checkKnownHost(path, "example.com:22", "", hostKey(a)).error()));
  writeFile(path, line("example.com", b) + "\n");
  const Status changed = checkKnownHost(path, "example.com:22", "", hostKey(a));
  EXPECT_TRUE(changed.error().is(kHostKeyChanged));
  EXPECT_FALSE(unknownHost(changed.error()));
}

TEST_F(TrustFileTest, AppendWritesOnePlainEntryOnAFreshLine) {
  const auto& a = keys().ed25519;
  ASSERT_TRUE(prepareKnownHosts(path).ok());
  writeFile(path, "# no final line feed");
  ASSERT_TRUE(appendKnownHost(path, "example.com:22", hostKey(a)).ok());
  ASSERT_TRUE(appendKnownHost(path, "example.com:2222", hostKey(a)).ok());
  ASSERT_TRUE(appendKnownHost(path, "[::1]:22", hostKey(keys().ecdsa)).ok());
  ASSERT_TRUE(appendKnownHost(path, "[::1]:2222", hostKey(keys().rsa)).ok());
  EXPECT_EQ(readFile(path), "# no final line feed\n" + line("example.com", a) + "\n\n" +
                                line("[example.com]:2222", a) + "\n\n" + line("::1", keys().ecdsa) + "\n\n" +
                                line("[::1]:2222", keys().rsa) + "\n");
  // OpenSSH reads what was written.
  for (const char* name : {"example.com", "[example.com]:2222", "::1", "[::1]:2222"}) {
    EXPECT_TRUE(trust_testing::run("ssh-keygen -F '" + std::string(name) + "' -f '" + path + "' >/dev/null 2>&1")) << name;
  }
}

TEST_F(TrustFileTest, AppendWritesTheTypeTheKeyNames) {
  ASSERT_TRUE(prepareKnownHosts(path).ok());
  // A signature algorithm name in place of the key type would make a line OpenSSH refuses.
  ASSERT_TRUE(appendKnownHost(path, "example.com:22", HostKey{"rsa-sha2-512", keys().rsa.blob}).ok());
  EXPECT_EQ(readFile(path), "\n" + line("example.com", keys().rsa) + "\n");
}

TEST_F(TrustFileTest, AppendRefusesUnusableAddressesAndMissingFiles) {
  ASSERT_TRUE(prepareKnownHosts(path).ok());
  for (const char c : std::string(" \t\r\n,*?!|")) {
    const std::string address = std::string("exa") + c + "mple.com:22";
    const Status st = appendKnownHost(path, address, hostKey(keys().ed25519));
    ASSERT_FALSE(st.ok()) << int(c);
    EXPECT_EQ(trust_testing::errorText(st), "invalid hostname for trusted SSH host key");
  }
  EXPECT_EQ(readFile(path), "");
  EXPECT_FALSE(appendKnownHost(dir.file("missing"), "example.com:22", hostKey(keys().ed25519)).ok());
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST_F(TrustFileTest, FirstConnectionAsksRecordsAndThenPassesSilently) {
  const auto& a = keys().ed25519;
  FakeAsk user;
  ASSERT_TRUE(verify(user.ask(), "example.com:22", a).ok());
  ASSERT_EQ(user.seen().size(), 1u);
  const Challenge want{"hostkey", "Trust host example.com:22 with ssh-ed25519 key " + a.fingerprint + "?",
                       "example.com:22", "alice", a.fingerprint, false};
  EXPECT_EQ(user.seen()[0], want);
  EXPECT_EQ(readFile(path), "\n" + line("example.com", a) + "\n");
  EXPECT_EQ(mode(dir.file("data")), fs::perms::owner_all);
  EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(verify(user.ask(), "example.com:22", a).ok());
  EXPECT_EQ(user.seen().size(), 1u);

  // Another port is another entry.
  ASSERT_TRUE(verify(user.ask(), "example.com:2222", a).ok());
  ASSERT_EQ(user.seen().size(), 2u);
  EXPECT_EQ(user.seen()[1].host, "example.com:2222");
  EXPECT_EQ(entryLines(path), (std::vector<std::string>{line("example.com", a), line("[example.com]:2222", a)}));
  ASSERT_TRUE(verify(user.ask(), "example.com:2222", a).ok());
  ASSERT_TRUE(verify(Ask{}, "example.com:22", a).ok());
  EXPECT_EQ(user.seen().size(), 2u);
}

TEST_F(TrustFileTest, OnlyAnExactYesApproves) {
  for (const char* answer : {"Yes", "y", " yes", "yes ", "yes\n", "YES", "", "no"}) {
    SCOPED_TRACE(answer);
    FakeAsk user(answer);
    const Status st = verify(user.ask(), "example.com:22", keys().ed25519);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(trust_testing::errorText(st), "SSH host key was not approved");
    EXPECT_EQ(user.seen().size(), 1u);
    EXPECT_EQ(readFile(path), "");
  }
}

TEST_F(TrustFileTest, RefusalsThatWriteNothing) {
  const auto& a = keys().ed25519;
  {
    SCOPED_TRACE("no Ask");
    const Status st = verify(Ask{}, "example.com:22", a);
    EXPECT_EQ(trust_testing::errorText(st), "unknown SSH host key requires user approval");
    EXPECT_EQ(readFile(path), "");
  }
  {
    SCOPED_TRACE("Ask fails");
    FakeAsk user;
    user.fail = Error("autenticação cancelada");
    EXPECT_EQ(trust_testing::errorText(verify(user.ask(), "example.com:22", a)), "autenticação cancelada");
    EXPECT_EQ(readFile(path), "");
  }
  {
    SCOPED_TRACE("set-up cancelled while asking");
    auto [setup, cancel] = Context::withCancel(ctx);
    FakeAsk user;
    user.before = cancel;
    const Status st = verifyHostKey(*setup, user.ask(), path, "example.com:22", "", "alice", hostKey(a));
    EXPECT_EQ(trust_testing::errorText(st), "context canceled");
    EXPECT_EQ(readFile(path), "");
    cancel();
  }
  {
    SCOPED_TRACE("address unusable in an entry");
    FakeAsk user;
    EXPECT_EQ(trust_testing::errorText(verify(user.ask(), "exa*mple.com:22", a)),
              "invalid hostname for trusted SSH host key");
    EXPECT_EQ(readFile(path), "");
  }
}

TEST_F(TrustFileTest, KnownBadKeysAreRefusedWithoutAsking) {
  const auto& a = keys().ed25519;
  fs::create_directories(dir.file("data"));
  const struct {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"changed", "# mine\n" + line("example.com", keys().ecdsa) + "\n",
       "SSH host key changed for example.com:22 (received " + a.fingerprint + "). Connection refused"},
      {"revoked", "@revoked * " + a.type + " " + a.base64 + "\n", "SSH host key for example.com:22 has been revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.file);
    FakeAsk user;
    EXPECT_EQ(trust_testing::errorText(verify(user.ask(), "example.com:22", a)), c.error);
    EXPECT_TRUE(user.seen().empty());
    EXPECT_EQ(readFile(path), c.file);
  }
  {
    SCOPED_TRACE("trust file is a directory");
    fs::create_directories(dir.file("isdir"));
    FakeAsk user;
    const Status st = verifyHostKey(*ctx, user.ask(), dir.file("isdir"), "example.com:22", "", "alice", hostKey(a));
    EXPECT_EQ(trust_testing::errorText(st), "cannot prepare SSH host trust: known_hosts is not a regular file");
    EXPECT_TRUE(user.seen().empty());
  }
}

TEST_F(TrustFileTest, RecheckAfterTheAnswerSeesOtherSessionsWrites) {
  const auto& a = keys().ed25519;
  {
    SCOPED_TRACE("same key recorded meanwhile: accepted without a second entry");
    FakeAsk user;
    user.before = [&] { ASSERT_TRUE(appendKnownHost(path, "example.com:22", hostKey(a)).ok()); };
    EXPECT_TRUE(verify(user.ask(), "example.com:22", a).ok());
    EXPECT_EQ(entryLines(path), std::vector<std::string>{line("example.com", a)});
  }
  {
    SCOPED_TRACE("other key recorded meanwhile: refused");
    FakeAsk user;
    user.before = [&] { ASSERT_TRUE(appendKnownHost(path, "other.com:22", hostKey(keys().ed25519b)).ok()); };
    EXPECT_EQ(trust_testing::errorText(verify(user.ask(), "other.com:22", a)),
              "SSH host key changed for other.com:22 (received " + a.fingerprint + "). Connection refused");
    EXPECT_EQ(entryLines(path), (std::vector<std::string>{line("example.com", a), line("other.com", keys().ed25519b)}));
  }
}

TEST_F(TrustFileTest, ConcurrentApprovalsOfOneHostLeaveOneEntry) {
  constexpr int kSessions = 4;
  const auto& a = keys().ed25519;
  // Every session is asked before any answers, so all of them saw "no entry".
  Latch allAsked(kSessions);
  FakeAsk user;
  user.before = [&] { allAsked.arrive_and_wait(); };
  std::vector<Status> results(kSessions);
  {
    std::vector<std::jthread> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.emplace_back([&, i] { results[i] = verify(user.ask(), "example.com:22", a); });
    }
  }
  for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(user.seen().size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(entryLines(path), std::vector<std::string>{line("example.com", a)});
}

}  // namespace
}  // namespace kv::transport::ssh
