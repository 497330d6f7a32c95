// Routes against real sshd peers: two jump hosts, unreachable hops, keep-alive against a frozen
// server, a host key that changes at re-key, cancellation, and nothing left behind by a failed open.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <iostream>

#include "sftp/client.h"
#include "transport/open.h"
#include "transport/ssh/connection.h"
#include "transport/ssh/loop.h"
#include "transport/ssh/net.h"
#include "transport/ssh/ssh_test_support.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;

// The tests share one client key and one known_hosts path within a fixture. Whether a test gets
// host-key questions depends on whether it called trust() for the servers on its route.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SSH_AUTH_SOCK");
    key_ = testpeer::makeKey(scratch_.dir(), "id");
  }
  // Returns the path without creating the file. A test that never calls trust() starts with no
  // known hosts at all.
  std::string knownHosts() const { return scratch_.path("known_hosts"); }
  // Appending lets one file hold the lines of several hops. The temporary stream is closed at the
  // end of the statement, so the line is on disk before the following Open reads it.
  void trust(const testpeer::Sshd& server) { std::ofstream(knownHosts(), std::ios::app) << server.knownHostsLine(); }
  // True means that the connection took the bytes, not that a command ran. The text needs its own
  // "\n" for the shell to execute it, and the result is checked through an OutputCollector.
  static bool type(Connection& conn, const std::string& text) {
    return conn.Write(std::span<const char>(text.data(), text.size())).ok();
  }

  Scratch scratch_;
  std::string key_;
};

// libssh closes the socket it connected over when its session is freed. The caller's descriptor
// must survive that and be closed by its owner alone: closed twice, the second close would hit
// whatever file another thread opened under the same number in between.
TEST(LoopDescriptor, FreeingTheSessionLeavesTheCallersDescriptorOpen) {
  auto pair = net::socketPair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  // get() hands out the number while pair->first stays the owner, so the loop works on a borrowed
  // descriptor.
  const int fd = pair->first.get();
  auto loop = Loop::start(fd, UniqueFd(), "127.0.0.1", "root");
  ASSERT_TRUE(loop.ok()) << loop.error().text();
  // A banner, then the end: the handshake takes the socket and fails.
  const std::string banner = "SSH-2.0-peer\r\n";
  // The banner has to be in the socket buffer before handshake() is called, since the same thread
  // plays both sides and could not write it later.
  ASSERT_EQ(::write(pair->second.get(), banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
  // Closing the peer end lets the handshake read an end of file after the banner instead of
  // waiting for more.
  pair->second.reset();
  EXPECT_FALSE((*loop)->handshake(*Context::background()).ok());
  (*loop)->stop();
  // F_GETFD changes nothing and returns -1 for a number that is no longer open. pair->first still
  // owns fd here and closes it at the end of the test.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << std::strerror(errno);
}

TEST_F(RouteTest, TwoJumpHostsAskInRouteOrder) {
  testpeer::Sshd jump1, jump2, target;
  for (auto* s : {&jump1, &jump2, &target}) s->authorize("root", key_ + ".pub");
  // No server is trusted beforehand, so each of the three hops must raise its own host-key
  // question.
  Config c = configFor(target, "root", key_, knownHosts());
  c.jumpHosts = {jumpTo(jump1, "root", key_), jumpTo(jump2, "root", key_)};
  ScriptedAsk ask;
  auto conn = Open(Context::background(), ask.ask(), c);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const auto asked = ask.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].host, jump1.address());
  EXPECT_EQ(asked[1].host, jump2.address());
  EXPECT_EQ(asked[2].host, target.address());
  auto* keys = capability<VerifiedHostKeysProvider>(**conn);
  ASSERT_NE(keys, nullptr);
  // The fingerprints are joined with commas in route order, jump hosts first and target last, the
  // same order as the questions.
  EXPECT_EQ(keys->VerifiedHostKeys(), jump1.fingerprint() + "," + jump2.fingerprint() + "," + target.fingerprint());

  OutputCollector out(*conn);
  // The upper-case sum is printed last, so once it has arrived the output of the first two
  // commands is there as well. It cannot be confused with the echoed command line or with the
  // lower-case sum before it.
  ASSERT_TRUE(type(**conn, "echo $SSH_CONNECTION; seq 1 100000 | md5sum; seq 1 100000 | md5sum | tr a-f A-F\n"));
  std::string sum;
  testpeer::runCommand({"/bin/sh", "-c", "seq 1 100000 | md5sum"}, &sum);
  // md5sum prints 32 hex digits followed by a file name column. Cutting at 32 keeps the digest,
  // and upper-casing it locally matches what tr does on the remote side.
  std::string upper = sum.substr(0, 32);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(out.waitFor(upper)) << out.seen();
  // The target saw the connection come from the last jump host's side of loopback.
  EXPECT_NE(out.seen().find(std::to_string(target.port())), std::string::npos) << out.seen();
  // Files are opened while the shell is still running, which shows that both can share the route.
  auto files = (*conn)->Files();
  ASSERT_TRUE(files.ok()) << files.error().text();
}

TEST_F(RouteTest, UnreachableHops) {
  testpeer::Sshd jump;
  jump.authorize("root", key_ + ".pub");
  trust(jump);
  // Nothing listens on this port, so the dial is refused at once and the test does not depend on a
  // timeout.
  const int closedPort = testpeer::freePort();
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);

  Config direct = configFor(jump, "root", key_, knownHosts());
  direct.port = closedPort;
  auto first = Open(Context::background(), Ask(), direct);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(),
            "cannot reach SSH endpoint " + closed + ": dial tcp " + closed + ": connect: connection refused");
  // A failed dial counts as an interruption just as a route lost later does;
  // KeepAliveClosesAFrozenRoute checks the same predicate.
  EXPECT_TRUE(IsInterruptedSSH(first.error()));

  Config through = configFor(jump, "root", key_, knownHosts());
  through.port = closedPort;
  through.jumpHosts = {jumpTo(jump, "root", key_)};
  auto second = Open(Context::background(), Ask(), through);
  ASSERT_FALSE(second.ok());
  // rfind with position 0 can match at the very start only, so this is a prefix test. The reason
  // after the colon is left open, because here the dial is made by the jump host.
  EXPECT_EQ(second.error().text().rfind("cannot reach SSH endpoint " + closed + " through " + jump.address() + ": ", 0),
            0u)
      << second.error().text();
}

TEST_F(RouteTest, KeepAliveClosesAFrozenRoute) {
  testpeer::Sshd server;
  server.authorize("root", key_ + ".pub");
  trust(server);
  Config c = configFor(server, "root", key_, knownHosts());
  // A short interval lets the three-second pause below span several keep-alives.
  c.keepAlive = std::chrono::seconds(1);
  auto conn = Open(Context::background(), Ask(), c);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  OutputCollector out(*conn);
  // As with the other typed commands, the quotes vanish in the shell, so "alive" cannot be matched
  // by the echo of the input.
  ASSERT_TRUE(type(**conn, "echo al''ive\n"));
  ASSERT_TRUE(out.waitFor("alive"));
  // Answered keep-alives keep the session up.
  std::this_thread::sleep_for(3s);
  // About three intervals have passed by now. A client that took answered keep-alives for missed
  // ones could already have closed the session.
  ASSERT_TRUE(type(**conn, "echo st''ill\n"));
  ASSERT_TRUE(out.waitFor("still"));

  // Freeze every process of this connection on the server side.
  const std::vector<long> frozen = server.sessionTree();
  ASSERT_FALSE(frozen.empty());
  // Stopped processes keep their sockets open and the kernel goes on acknowledging data. The
  // client sees neither an end of file nor a reset, so missing replies are the one sign that the
  // server is gone.
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  // Wait blocks, so it runs on a second thread and the test can limit how long it waits for it.
  auto waited = std::async(std::launch::async, [&] { return (*conn)->Wait(); });
  const bool ended = waited.wait_for(30s) == std::future_status::ready;
  // The kill comes before the assertion on purpose. SIGKILL also ends stopped processes, which
  // cuts the connection and releases Wait; without it a failed keep-alive would leave the test
  // hanging in the destructor of the future.
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(ended) << "keep-alive did not notice the frozen server";
  const Status st = waited.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsInterruptedSSH(st)) << st.error().text();
}

TEST_F(RouteTest, HostKeyChangeAtRekeyCutsTheSession) {
  // Two host keys and frequent re-keys: the client is switched to prefer the other key after
  // the handshake, so the next key exchange really brings a different host key.
  testpeer::Sshd server({.hostKeyTypes = {"ed25519", "ecdsa"}, .extraConfig = "RekeyLimit 64K"});
  server.authorize("root", key_ + ".pub");
  trust(server);
  auto conn = Open(Context::background(), Ask(), configFor(server, "root", key_, knownHosts()));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The generic connection does not expose its route, and the test needs the libssh session of the
  // target to change an option in mid-session.
  auto* ssh = dynamic_cast<SSHConnection*>(conn->get());
  ASSERT_NE(ssh, nullptr);
  // A libssh session must not be used from two threads at once, so the option is set inside the
  // loop's run() and not directly on the session.
  ASSERT_TRUE(ssh->route()
                  ->target()
                  .run(*Context::background(),
                       [](ssh_session s) {
                         // From here on the client offers ECDSA alone, so the next key exchange
                         // cannot settle on the ed25519 key again.
                         EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "ecdsa-sha2-nistp256"), SSH_OK);
                         return true;
                       })
                  .ok());
  OutputCollector out(*conn);
  // Base64 turns the 300000 bytes into 400000 characters plus line breaks, about six times the 64K
  // limit, so at least one re-key is due while the output runs.
  ASSERT_TRUE(type(**conn, "head -c 300000 /dev/urandom | base64\n"));
  auto waited = std::async(std::launch::async, [&] { return (*conn)->Wait(); });
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "no re-key to the other key";
  const Status st = waited.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "SSH host key changed during the session");
}

// An sshd that offers nothing but one post-quantum key exchange (OpenSSH prefers them since 9.0):
// the core negotiates it, and against a server with its default list it picks a post-quantum one
// first. The exchanges this sshd does not know are skipped.
TEST_F(RouteTest, PostQuantumKeyExchange) {
  // Holds one algorithm name per line, which the lookups below rely on.
  std::string known;
  testpeer::runCommand({"/usr/bin/ssh", "-Q", "kex"}, &known);
  const struct {
    std::string offered;  // the server's KexAlgorithms, "" = its defaults
    std::string want;
  } cases[] = {
      {"sntrup761x25519-sha512", "sntrup761x25519-sha512"},
      {"sntrup761x25519-sha512@openssh.com", "sntrup761x25519-sha512@openssh.com"},
      {"mlkem768x25519-sha256", "mlkem768x25519-sha256"},
      {"", known.find("mlkem768x25519-sha256\n") != std::string::npos ? "mlkem768x25519-sha256"
                                                                      : "sntrup761x25519-sha512"},
  };
  for (const auto& c : cases) {
    if (known.find(c.want + "\n") == std::string::npos) {
      std::cout << "sshd knows no " << c.want << ": skipped\n";
      continue;
    }
    // An empty extra configuration leaves the server's default list in place. This row therefore
    // checks what the client prefers, the others what it is able to negotiate.
    testpeer::Sshd server({.extraConfig = c.offered.empty() ? "" : "KexAlgorithms " + c.offered});
    server.authorize("root", key_ + ".pub");
    trust(server);
    auto conn = Open(Context::background(), Ask(), configFor(server, "root", key_, knownHosts()));
    ASSERT_TRUE(conn.ok()) << c.offered << ": " << conn.error().text();
    auto* ssh = dynamic_cast<SSHConnection*>(conn->get());
    ASSERT_NE(ssh, nullptr);
    std::string kex;
    ASSERT_TRUE(ssh->route()
                    ->target()
                    .run(*Context::background(),
                         [&](ssh_session s) {
                           const char* k = ssh_get_kex_algo(s);
                           // A std::string must not be built from a null pointer. With "" instead,
                           // a session without a key exchange name fails the comparison below with
                           // a readable message.
                           kex = k != nullptr ? k : "";
                           return true;
                         })
                    .ok());
    EXPECT_EQ(kex, c.want) << c.offered;
    OutputCollector out(*conn);
    // Matching names alone would not show that both sides derived the same keys; a command and its
    // output passing through does.
    ASSERT_TRUE(type(**conn, "echo post-''quantum\n"));
    EXPECT_TRUE(out.waitFor("post-quantum")) << c.offered;
  }
}

TEST_F(RouteTest, FailedOpensLeaveNothingBehind) {
  testpeer::Sshd jump, target;
  const std::string stranger = testpeer::makeKey(scratch_.dir(), "stranger");
  jump.authorize("root", key_ + ".pub");
  target.authorize("root", key_ + ".pub");
  trust(jump);
  trust(target);
  // Warm up what lives for the whole process (the deadline timer thread).
  {
    // The timer thread stays once it is started. Starting it before the first count keeps it from
    // looking like a thread leaked by the first row.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::hours(1));
    cancel();
  }

  struct Case {
    std::string name;
    // A function rather than a finished Config, so the preparation of a row, such as writing its
    // known_hosts file or picking a free port, happens when that row runs.
    std::function<Config()> config;
    Ask ask;
  };
  auto cancelAsk = [](Context&, const Challenge&) -> Result<Secret> { return Error("the user went away"); };
  const Case cases[] = {
      {"refused key on the target behind a jump host",
       [&] {
         Config c = configFor(target, "root", stranger, knownHosts());
         c.jumpHosts = {jumpTo(jump, "root", key_)};
         return c;
       },
       Ask()},
      {"unknown host key behind a jump host, question refused",
       [&] {
         // This file knows the jump host but not the target. The question therefore comes from the
         // second hop, when the first is already connected and has to be taken down again.
         Config c = configFor(target, "root", key_, scratch_.path("only_jump"));
         testpeer::writeFile(scratch_.path("only_jump"), jump.knownHostsLine());
         c.jumpHosts = {jumpTo(jump, "root", key_)};
         return c;
       },
       cancelAsk},
      {"unreachable target behind a jump host",
       [&] {
         Config c = configFor(target, "root", key_, knownHosts());
         c.port = testpeer::freePort();
         c.jumpHosts = {jumpTo(jump, "root", key_)};
         return c;
       },
       Ask()},
  };
  for (const auto& c : cases) {
    // Both counts are taken before config() and Open, so whatever either of them opens must be
    // closed again when the row is checked.
    const std::size_t threads = threadCount();
    const std::size_t fds = fdCount();
    auto conn = Open(Context::background(), c.ask, c.config());
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_TRUE(threadsBackTo(threads)) << c.name << ": " << conn.error().text();
    // The comparison is exact and made while conn is still in scope. A failed result holds just
    // the error, so no descriptor may be waiting for its destruction.
    EXPECT_EQ(fdCount(), fds) << c.name << ": " << conn.error().text();
  }
  // And a successful one, closed, leaves nothing either.
  const std::size_t threads = threadCount();
  const std::size_t fds = fdCount();
  {
    // The block ends the life of the connection before the counts are compared. Keep-alive and a
    // file client are switched on so that their resources are part of what must disappear.
    Config c = configFor(target, "root", key_, knownHosts());
    c.jumpHosts = {jumpTo(jump, "root", key_)};
    c.keepAlive = std::chrono::seconds(5);
    auto conn = Open(Context::background(), Ask(), c);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE((*conn)->Files().ok());
    ASSERT_TRUE((*conn)->Close().ok());
  }
  EXPECT_TRUE(threadsBackTo(threads));
  EXPECT_EQ(fdCount(), fds);
}

TEST_F(RouteTest, CancelledWhileAskingEndsWithTheContextError) {
  testpeer::Sshd server;
  server.authorize("root", key_ + ".pub");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The server was not trusted, so Open is certain to reach this question. The lambda gets its own
  // copy of the cancel function through the init capture.
  const Ask ask = [&, cancel = cancel](Context& setup, const Challenge&) -> Result<Secret> {
    cancel();
    setup.wait();  // the set-up context ends with its parent
    // The error is read after wait() has returned, when the context has ended and err() has a
    // value to dereference.
    return *setup.err();
  };
  auto conn = Open(ctx, ask, configFor(server, "root", key_, knownHosts()));
  ASSERT_FALSE(conn.ok());
  // The kind is compared and not the text, so words put around the context error on its way out do
  // no harm.
  EXPECT_TRUE(conn.error().is(kCanceled)) << conn.error().text();
}

TEST_F(RouteTest, SFTPKind) {
  testpeer::Sshd server;
  server.authorize("root", key_ + ".pub");
  trust(server);
  Config c = configFor(server, "root", key_, knownHosts());
  c.kind = "sftp";
  auto conn = Open(Context::background(), Ask(), c);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  std::string buf(16, '\0');
  // This kind has no shell stream. Read must report the end at once instead of blocking, and Write
  // must fail as on a closed pipe.
  auto r = (*conn)->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kEOF));
  auto w = (*conn)->Write(std::span<const char>("ls\n", 3));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(kClosedPipe));
  // Sizes are checked even without a terminal: 65535 columns is accepted, 0 is an error.
  EXPECT_TRUE((*conn)->Resize(65535, 1).ok());
  EXPECT_TRUE((*conn)->Resize(0, 1).error().is(kTerminalSize));
  auto a = (*conn)->Files();
  auto b = (*conn)->Files();
  ASSERT_TRUE(a.ok() && b.ok());
  // Repeated calls must give the same client, so two callers share one SFTP session.
  EXPECT_EQ(a->get(), b->get());
  auto pwd = (*a)->realPath(*Context::background(), ".");
  ASSERT_TRUE(pwd.ok()) << pwd.error().text();
  EXPECT_EQ(*pwd, "/root");
  EXPECT_EQ(capability<VerifiedHostKeysProvider>(**conn)->VerifiedHostKeys(), server.fingerprint());
  auto waited = std::async(std::launch::async, [&] { return (*conn)->Wait(); });
  // Running into the timeout is the expected result here. Close below then has to release the same
  // Wait within ten seconds.
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "Wait blocks while the client runs";
  ASSERT_TRUE((*conn)->Close().ok());
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);

  // A server without the subsystem.
  testpeer::Sshd bare({.extraConfig = "Subsystem sftp /nonexistent/sftp-server"});
  bare.authorize("root", key_ + ".pub");
  trust(bare);
  Config cb = configFor(bare, "root", key_, knownHosts());
  cb.kind = "sftp";
  auto refused = Open(Context::background(), Ask(), cb);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Não foi possível iniciar o subsistema SFTP neste servidor.");
}

// Many requests in flight and replies in both directions: every transfer must finish. (Lost
// wake-ups of the loop once left the last request of about every other download unsent, and
// stalled uploads with a full send ring.)
TEST_F(RouteTest, SFTPTransfersNeverStall) {
  testpeer::Sshd server;
  server.authorize("root", key_ + ".pub");
  trust(server);
  std::string data(3 << 20, '\0');
  // Taken modulo 256 the pattern repeats after 768 bytes, not after 256: i = 44 gives 308 + 14 =
  // 322, stored as 66, and i = 300 gives 2100 + 100 = 2200, stored as 152. Data shifted by 256
  // bytes therefore fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 3);
  testpeer::writeFile(scratch_.path("f"), data);
  struct StringReader : ByteReader {
    // A view into data, not a copy. The string must outlive the reader and stay unchanged during
    // the upload.
    std::string_view rest;
    Result<std::size_t> read(void* buf, std::size_t n) override {
      // The last read may be shorter than asked for, and once rest is empty the result is 0, which
      // marks the end. Asked for 32768 bytes at a time, the 3145728 bytes give 96 full reads and
      // then 0.
      n = std::min(n, rest.size());
      std::memcpy(buf, rest.data(), n);
      rest.remove_prefix(n);
      return n;
    }
  };
  Config c = configFor(server, "root", key_, knownHosts());
  c.kind = "sftp";
  // A stall depends on timing, so one good transfer proves little. Each round uses a new
  // connection, which starts with fresh loops and buffers.
  for (int round = 0; round < 20; ++round) {
    auto conn = Open(Context::background(), Ask(), c);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto client = (*conn)->Files();
    ASSERT_TRUE(client.ok());
    // One deadline covers both directions. It turns a stall into an error with a round number
    // instead of a test that hangs.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(30));  // liveness bound
    auto down = (*client)->open(*ctx, scratch_.path("f"), sftp::kOpenRead);
    ASSERT_TRUE(down.ok()) << down.error().text();
    std::string got;
    // Blocks are appended as they are delivered, so the comparison with data also checks their
    // order.
    auto n = (*client)->download(*ctx, *down, [&](std::string_view b) {
      got.append(b);
      return okStatus();
    });
    ASSERT_TRUE(n.ok()) << round << ": " << n.error().text() << " after " << got.size() << " bytes";
    // Comparing inside ASSERT_TRUE keeps gtest from printing two strings of 3 MiB when they
    // differ.
    ASSERT_TRUE(got == data) << round;
    // The file of the previous round is still there, so it is truncated; otherwise old bytes could
    // hide a short upload.
    auto up = (*client)->open(*ctx, scratch_.path("up"), sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    ASSERT_TRUE(up.ok()) << up.error().text();
    StringReader source;
    source.rest = data;
    auto sent = (*client)->upload(*ctx, *up, source);
    ASSERT_TRUE(sent.ok()) << round << ": " << sent.error().text();
    // The handle is closed before the file is read back from disk, so errors the server reports at
    // close are caught first.
    ASSERT_TRUE((*client)->closeHandle(*ctx, *up).ok());
    cancel();
    ASSERT_TRUE(testpeer::readFile(scratch_.path("up")) == data) << round;
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace kv::transport::ssh
