// bootstrapMosh against a real sshd: a stand-in mosh-server placed first in the login's PATH shows
// the parsing and the limits (what the server says, how much, how long, its exit status), the real
// mosh-server shows the start itself; every run must leave no connection, thread or descriptor.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "transport/ssh/auth.h"
#include "transport/ssh/host_key.h"
#include "transport/ssh/ssh_test_support.h"
#include "transport/wsl/wsl.h"

namespace kv::transport::wsl {
namespace {

using namespace std::chrono_literals;
using ssh::testing::Scratch;
using ssh::testing::ScriptedAsk;

constexpr const char* kPassword = "m0sh-pw";
// Exactly 22 characters long, so the table below gets its 21- and 23-character rejects by dropping
// the first character or appending one.
constexpr const char* kKey = "4NeCCgvZFe2RnPgrcU1PQw";

// The suite shares one sshd, one test user and two directories, while files_ and ask_ are new for
// each test. A host key accepted in one test is therefore unknown again in the next, and the
// recorded questions start from none.
class MoshBootstrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new Scratch();
    std::filesystem::permissions(bin_->dir(), std::filesystem::perms(0755));
    notes_ = new Scratch();  // where the stand-in, run as the test user, leaves its PID
    // Writable by everyone because the script creates its PID file here under the test user's
    // account.
    std::filesystem::permissions(notes_->dir(), std::filesystem::perms(0777));
    server_ = new testpeer::Sshd(testpeer::SshdOptions{.extraConfig = "SetEnv PATH=" + bin_->dir() + ":/usr/bin:/bin"});
    user_ = new testpeer::TestUser(kPassword);
  }
  static void TearDownTestSuite() {
    // The user and the server go before the directories that the server's PATH and the scripts
    // refer to.
    delete user_;
    delete server_;
    delete bin_;
    delete notes_;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(bin_->path("mosh-server"), ec);
    user_->killProcesses();
  }

  // The stand-in mosh-server: a shell script run as the test user.
  static void standIn(const std::string& body) {
    testpeer::writeFile(bin_->path("mosh-server"), "#!/bin/sh\n" + body + "\n", std::filesystem::perms(0755));
  }

  Config config() const {
    Config c;
    c.kind = "mosh";
    c.allowWSL = true;
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.user = user_->name();
    // The trust file lives in the test's own scratch directory, so several runs inside one test
    // share it.
    c.knownHostsPath = files_.path("known_hosts");
    return c;
  }

  Result<MoshServer> run(const BootstrapLimits& limits = {}) {
    return bootstrapMosh(Context::background(), ask_.ask(), config(), limits);
  }

  // The server's per-connection processes go once our connection has closed.
  static bool connectionsGone() {
    // Polls up to 1000 times, 10 ms apart, so a lingering connection fails after roughly 10 s
    // while a closed one returns at once.
    for (int i = 0; i < 1000; ++i) {
      if (server_->sessionProcesses().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static Scratch* bin_;
  static Scratch* notes_;
  static testpeer::Sshd* server_;
  static testpeer::TestUser* user_;
  Scratch files_;
  ScriptedAsk ask_;

  // Every test begins with the right password; a test that wants a refusal overwrites the answer.
  void SetUp() override { ask_.answers["password"] = kPassword; }
};

Scratch* MoshBootstrap::bin_ = nullptr;
Scratch* MoshBootstrap::notes_ = nullptr;
testpeer::Sshd* MoshBootstrap::server_ = nullptr;
testpeer::TestUser* MoshBootstrap::user_ = nullptr;

// `n` bytes of filler text on a line of their own (n counts the newline).
std::string filler(std::size_t n) { return "head -c " + std::to_string(n - 1) + " /dev/zero | tr '\\0' x; echo"; }

TEST_F(MoshBootstrap, StandInAnswers) {
  const std::string key(kKey);
  const std::string line = "MOSH CONNECT 60001 " + key;  // 41 bytes, 42 with its newline
  // The size cases sit on both sides of the limit: 65494 bytes of filler plus the 42-byte line
  // make 65536 and pass, one byte more fails. The standard error case writes 70000 bytes there,
  // which would break that limit if they counted. A missing line or a bad exit gives kMoshStart, a
  // malformed or repeated line kMoshReply.
  const struct {
    const char* name;
    std::string script;
    std::optional<Error> want;  // nullopt: accepted with port 60001
  } cases[] = {
      {"banner, CR LF", "printf 'mosh-server (stand-in)\\r\\n\\r\\n" + line + "\\r\\n'", std::nullopt},
      {"standard error is not read",
       "head -c 70000 /dev/zero | tr '\\0' y >&2; echo 'MOSH CONNECT 5 " + key + "' >&2; echo '" + line + "'",
       std::nullopt},
      {"exactly 65536 bytes", filler(65536 - 42) + "; echo '" + line + "'", std::nullopt},
      {"65537 bytes", filler(65537 - 42) + "; echo '" + line + "'", kMoshStart},
      {"70 KB before the line", filler(70000) + "; echo '" + line + "'", kMoshStart},
      {"two lines", "echo '" + line + "'; echo 'MOSH CONNECT 60002 " + key + "'", kMoshReply},
      {"port 0", "echo 'MOSH CONNECT 0 " + key + "'", kMoshReply},
      {"port 65536", "echo 'MOSH CONNECT 65536 " + key + "'", kMoshReply},
      {"key of 21", "echo 'MOSH CONNECT 60001 " + key.substr(1) + "'", kMoshReply},
      {"key of 23", "echo 'MOSH CONNECT 60001 " + key + "A'", kMoshReply},
      {"no line", "echo 'mosh-server: could not bind'", kMoshStart},
      {"exit status 1", "echo '" + line + "'; exit 1", kMoshStart},
      {"killed by a signal", "echo '" + line + "'; kill -9 $$", kMoshStart},
  };
  // Process-wide helpers (the deadline timer) start with the first run and stay.
  std::size_t threads = 0, fds = 0;
  for (const auto& c : cases) {
    // The baseline is taken before the second case, once the first run has started what stays for
    // the life of the process. Taken earlier, it would report those helpers as leaks.
    if (&c == &cases[1]) {
      threads = ssh::testing::threadCount();
      fds = ssh::testing::fdCount();
    }
    standIn(c.script);
    auto got = run();
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->address, "127.0.0.1") << c.name;
      EXPECT_EQ(got->port, "60001") << c.name;
      EXPECT_EQ(got->key.view(), key) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
      // Several rejected replies contain the full session key, and it must not reach a message
      // that may be displayed or logged.
      EXPECT_EQ(got.error().text().find(key), std::string::npos) << c.name;
    }
    EXPECT_TRUE(connectionsGone()) << c.name;
    // Zero means that no baseline exists yet, which holds for the first case alone.
    if (threads == 0) continue;
    EXPECT_EQ(ssh::testing::threadCount(), threads) << c.name;
    EXPECT_EQ(ssh::testing::fdCount(), fds) << c.name;
  }
  // One host-key question for the first login, one password question per login.
  const auto kinds = ask_.kinds();
  // Must stop the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "hostkey");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "hostkey"), 1);
  // All 13 cases log in separately through the same ask_, so 13 password questions are expected,
  // including for the cases that fail after the login.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "password"), static_cast<long>(std::size(cases)));
}

TEST_F(MoshBootstrap, SilentOrStuckServerMeetsTheCommandDeadline) {
  const std::string pidFile = notes_->path("stand-in.pid");
  // In both scripts exec replaces the shell with sleep and keeps its PID, so the number written by
  // $$ is the process to kill. The second script sends a valid line and closes its output, which
  // shows that the line alone is not enough while the program still runs.
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"silent", "echo $$ > " + pidFile + "; exec sleep 30"},
      {"output closed, still running",
       "echo 'MOSH CONNECT 60001 " + std::string(kKey) + "'; exec >&-; echo $$ > " + pidFile + "; exec sleep 30"},
  };
  for (const auto& c : cases) {
    standIn(c.script);
    BootstrapLimits limits;
    // Far below the 30 s sleep, so the failure comes from the deadline and not from the program
    // ending.
    limits.command = 1s;
    auto got = run(limits);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().is(kMoshStart)) << c.name << ": " << got.error().text();
    EXPECT_TRUE(connectionsGone()) << c.name;
    // The remote program outlives the cut connection; the test ends it by its PID.
    const std::string pid = testpeer::readFile(pidFile);
    // std::stol throws on an empty string, so the test stops before the conversion.
    ASSERT_FALSE(pid.empty()) << c.name;
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    // Otherwise the second case could read the first one's PID and signal a process that is
    // already gone.
    std::filesystem::remove(pidFile);
  }
}

TEST_F(MoshBootstrap, LoginErrorsPassUnchanged) {
  standIn("echo 'MOSH CONNECT 60001 " + std::string(kKey) + "'");
  {
    // Both kinds of question get a wrong answer, so the login fails whichever one the server uses.
    ask_.answers["password"] = "wrong";
    ask_.answers["keyboard-interactive"] = "wrong";
    auto got = run();
    ASSERT_FALSE(got.ok());
    // rfind with position 0 matches only at the start: the SSH error must come first, with no Mosh
    // message put before it.
    EXPECT_EQ(got.error().text().rfind(ssh::kUnableToAuthenticate, 0), 0u) << got.error().text();
  }
  {
    // The trust file holds another key for this address: refused as it is, nothing asked.
    Scratch other;
    const std::string key = testpeer::makeKey(other.dir(), "other");
    std::istringstream pub(testpeer::readFile(key + ".pub"));
    std::string type, blob;
    // Takes the first two fields of the public key, its type and its data, and leaves out the
    // trailing comment, which the trust file does not need.
    pub >> type >> blob;
    testpeer::writeFile(files_.path("known_hosts"),
                        "[127.0.0.1]:" + std::to_string(server_->port()) + " " + type + " " + blob + "\n");
    // A separate recorder, since ask_ already holds the questions of the failed login above.
    ScriptedAsk strict;
    auto got = bootstrapMosh(Context::background(), strict.ask(), config());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(ssh::kHostKeyChanged)) << got.error().text();
    EXPECT_TRUE(strict.kinds().empty());
  }
  EXPECT_TRUE(connectionsGone());
}

TEST_F(MoshBootstrap, AgentLoginAsksNothing) {
  standIn("echo 'MOSH CONNECT 60001 " + std::string(kKey) + "'");
  testpeer::Agent agent;
  const std::string key = testpeer::makeKey(files_.dir(), "agent_key");
  server_->authorizeAsUser(user_->name(), key + ".pub");
  ASSERT_TRUE(agent.add(key));
  const char* old = std::getenv("SSH_AUTH_SOCK");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  // The host key is trusted already: no question at all, not even without an Ask.
  testpeer::writeFile(files_.path("known_hosts"), server_->knownHostsLine());
  auto got = bootstrapMosh(Context::background(), Ask(), config());
  // The environment belongs to the whole process, so it is restored before the assertions, which
  // can leave the test early.
  if (saved) {
    ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->port, "60001");
  EXPECT_TRUE(connectionsGone());
}

TEST_F(MoshBootstrap, UnusableAddressAndDialErrors) {
  Config bad = config();
  // A space is not allowed in a host label, so the target is refused with its own error instead of
  // a network one.
  bad.host = "bad host";
  auto got = bootstrapMosh(Context::background(), ask_.ask(), bad);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kInvalidTarget)) << got.error().text();
  EXPECT_EQ(got.error().text(), "Destino remoto inválido.");

  Config closed = config();
  closed.port = testpeer::freePort();
  got = bootstrapMosh(Context::background(), ask_.ask(), closed);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kNetworkOp)) << got.error().text();
  // Neither attempt got as far as a login, so neither may have asked anything.
  EXPECT_TRUE(ask_.kinds().empty());
}

TEST_F(MoshBootstrap, CancelledWhileTheServerIsSilent) {
  const std::string pidFile = notes_->path("stand-in.pid");
  standIn("echo $$ > " + pidFile + "; exec sleep 30");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Waits for the PID file so that the cancellation lands after the login, while the remote
  // command is running. The wait is bounded at about 10 s and cancels even if the file never
  // appears, so the test cannot hang here.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto got = bootstrapMosh(ctx, ask_.ask(), config());
  // Joined before the assertions: leaving the test with a joinable thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kCanceled)) << got.error().text();
  EXPECT_TRUE(connectionsGone());
  const std::string pid = testpeer::readFile(pidFile);
  // The shell creates the file before echo fills it, so a cancellation in between can leave it
  // empty.
  if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

TEST_F(MoshBootstrap, RealMoshServer) {
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->address, "127.0.0.1");
  EXPECT_GT(std::stoi(got->port), 0);
  EXPECT_EQ(got->key.size(), 22u);
  // Rebuilds the line from the returned fields, so the installed server's key also has to satisfy
  // the strict decoding rules.
  EXPECT_TRUE(parseMoshConnect("MOSH CONNECT " + got->port + " " + std::string(got->key.view())).ok());
  EXPECT_TRUE(connectionsGone());
  // The detached server waits for a client that will not come; TearDown ends it by its PID.
  EXPECT_FALSE(user_->processes().empty());
}

}  // namespace
}  // namespace kv::transport::wsl
