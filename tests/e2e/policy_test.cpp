// The administrator policy as the core reads it at start: the root-owned policy file is replaced,
// for the core alone, by bind-mounting a test directory over its directory in a private mount
// namespace. Needs root; skipped otherwise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace kv::e2e {
namespace {

// Starts a fresh core for each policy in a table and checks what its hello reply reports and which
// requests it refuses. The fixture takes a machine-wide lock and makes sure the mount point exists
// before a test body runs; coreWithPolicy then writes the policy text and launches the core behind
// a bind mount. Both tests loop over cases that share one temporary directory, so a policy file
// written for one case stays there until the next case overwrites it.
const char* const kPolicyDir = "/etc/kestrelvane";

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the body is not run, but TearDown still is, so the members
    // must already hold values it can handle: no lock and no created directory.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is missing";
    // Tests in other processes create and remove the same mount point: one at a time.
    lock_ = ::open("/tmp/kestrelvane-policy-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    struct stat st {};
    if (::stat(kPolicyDir, &st) != 0) {
      // The mount point must exist; an empty directory means no policy for every other core.
      ASSERT_EQ(::mkdir(kPolicyDir, 0755), 0);
      createdDir_ = true;
    }
  }
  void TearDown() override {
    // The directory is removed while the lock is still held; closing the descriptor first would
    // let another process find the directory just before it vanishes. One that existed before the
    // test is left alone.
    if (createdDir_) ::rmdir(kPolicyDir);
    if (lock_ >= 0) ::close(lock_);
  }

  // A core that sees `policy` (nullopt: no file) as the machine's policy.
  std::unique_ptr<Core> coreWithPolicy(const std::optional<std::string>& policy) {
    if (policy) {
      // The temporary stream is closed at the end of this statement, so the text is on file before
      // the core starts.
      std::ofstream(dir_.path() + "/policy.json") << *policy;
      ::chmod((dir_.path() + "/policy.json").c_str(), 0644);
    }
    CoreOptions opts;
    // The shell takes the test directory as $0 and the words after it as "$@", the command to run.
    // Because of the &&, a failed mount starts no core rather than one that reads the machine's
    // real policy.
    opts.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount --bind \"$0\" /etc/kestrelvane && exec \"$@\"", dir_.path()};
    return std::make_unique<Core>(opts);
  }

  static std::vector<std::string> blocked(const Message& m) {
    std::vector<std::string> out;
    if (const auto* n = m.get("blocked")) {
      for (const auto& it : n->items) out.push_back(it.string);
    }
    return out;
  }

  TempDir dir_;
  bool createdDir_ = false;
  int lock_ = -1;
};

TEST_F(PolicyTest, HelloReportsThePolicy) {
  struct Case {
    std::optional<std::string> policy;
    bool managed, invalid;
    std::vector<std::string> blocked;
  };
  // The case without a file must come first, since nothing deletes policy.json between cases.
  // Blocking "ssh" alone is reported as six names, compared in this order. A repeated entry makes
  // the whole policy invalid yet still managed.
  const Case cases[] = {
      {std::nullopt, false, false, {}},
      {R"({"version":1,"blocked":[]})", true, false, {}},
      {R"({"version":1,"blocked":["ssh"]})", true, false, {"monitor", "mosh", "sftp", "ssh", "tunnels", "x11"}},
      {R"({"version":1,"blocked":["ssh","ssh"]})", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.value_or("(none)"));
    auto core = coreWithPolicy(c.policy);
    ASSERT_TRUE(core->request("h", "hello"));
    auto m = core->reply("h");
    ASSERT_TRUE(m) << core->stderrText();
    EXPECT_EQ(m->boolean("managedPolicy"), c.managed);
    EXPECT_EQ(m->boolean("policyInvalid"), c.invalid);
    if (c.invalid) {
      // An invalid policy blocks 21 names instead of none, so a mistake in the file doesn't lift
      // the restrictions.
      EXPECT_EQ(blocked(*m).size(), 21u);
    } else {
      EXPECT_EQ(blocked(*m), c.blocked);
    }
  }
}

TEST_F(PolicyTest, BlockedRequestsAreRefusedBeforeDispatch) {
  // No session with this id is ever opened beforehand, so a policy error instead of an
  // unknown-session error shows that the policy is checked first.
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string openLocal = ",\"session\":\"" + id + R"(","profile":{"kind":"local"})";
  const std::string blockedText = "Recurso bloqueado pela política do administrador.";
  struct Case {
    std::string policy;
    std::string op, extra;
    std::string message;  // expected error, "" for a result
  };
  // Requests that end or answer something, such as s3.close, tunnel.stop and auth.respond, get
  // past the policy and fail with their own errors. A version 2 policy refuses session.open but
  // still lets profiles.list through. Blocking "ssh" also refuses tunnel.start, yet a local
  // session opens.
  const Case cases[] = {
      {R"({"version":1,"blocked":["local"]})", "session.open", openLocal, blockedText},
      {R"({"version":1,"blocked":["serial"]})", "serial.list", "", blockedText},
      {R"({"version":1,"blocked":["sftp"]})", "files.list", ",\"session\":\"" + id + "\"", blockedText},
      {R"({"version":1,"blocked":["s3"]})", "s3.buckets", ",\"session\":\"" + id + "\"", blockedText},
      {R"({"version":1,"blocked":["s3"]})", "s3.close", ",\"session\":\"" + id + "\"", "sessão inexistente ou encerrada"},
      {R"({"version":1,"blocked":["s3"]})", "s3.cancel", ",\"session\":\"" + id + "\"", "sessão inexistente ou encerrada"},
      {R"({"version":1,"blocked":["s3"]})", "s3.open", ",\"session\":\"" + id + "\"", blockedText},
      {R"({"version":2,"blocked":[]})", "session.open", openLocal, blockedText},
      {R"({"version":2,"blocked":[]})", "profiles.list", "", ""},
      {R"({"version":2,"blocked":[]})", "auth.respond", R"(,"challengeID":"x","cancelled":true)",
       "solicitação de autenticação inválida ou expirada"},
      {R"({"version":1,"blocked":["ssh"]})", "session.open", openLocal, ""},
      {R"({"version":1,"blocked":["tunnels"]})", "tunnel.start", ",\"session\":\"" + id + "\"", blockedText},
      {R"({"version":1,"blocked":["ssh"]})", "tunnel.start", ",\"session\":\"" + id + "\"", blockedText},
      {R"({"version":1,"blocked":["tunnels"]})", "tunnel.stop", R"(,"tunnelID":"x")", "túnel inexistente ou encerrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.op);
    auto core = coreWithPolicy(c.policy);
    ASSERT_TRUE(core->request("q", c.op, c.extra));
    auto m = core->reply("q");
    ASSERT_TRUE(m) << core->stderrText();
    if (c.message.empty()) {
      EXPECT_EQ(m->str("event"), "result") << m->text;
    } else {
      EXPECT_EQ(m->str("message"), c.message);
    }
  }
}

}  // namespace
}  // namespace kv::e2e
