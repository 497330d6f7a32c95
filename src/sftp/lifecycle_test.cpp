// How calls end other than by their reply: cancellation, close(), the server dying, and servers
// that break the protocol. The real server is frozen (SIGSTOP) to keep requests pending.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <future>

#include "sftp/client.h"
#include "sftp/test_peer.h"

namespace kv::sftp {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::ServerProcess;
using testing::TempDir;
using testing::writeLocalFile;

// Checks that a call still ends, and with the right error, when its normal reply does not come.
// The fixture tests freeze a real server so that requests stay pending, then cancel, close or
// kill, and mostly check afterwards what a later call gives. The violation tests run the client
// against a scripted peer on a socket pair and separate errors that end one call from errors that
// end the whole client. Blocking calls that might hang run on their own thread and are waited for
// with this generous limit, which bounds a hang and is not a timing expectation.
constexpr auto kLiveness = 30s;

// Adds to the real-server fixture a file "f" of 7 bytes and the means to know that requests have
// left the client. The helpers count bytes in the server's input pipe, so they need the server
// stopped first; a running server would drain the pipe before it could be counted.
class LifecycleTest : public testing::ServerClientTest {
 protected:
  void SetUp() override {
    testing::ServerClientTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so it has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    writeLocalFile(dir_ / "f", "content");
  }

  // Waits (bounded) until at least `bytes` of requests sit unread in the frozen server's input.
  void awaitQueued(int bytes) {
    // Opening the server's fd 0 through /proc gives a second reader of the same pipe. FIONREAD
    // then reports the unread bytes without consuming them.
    const std::string input = "/proc/" + std::to_string(server_->pid()) + "/fd/0";
    // Polls for about three seconds at least. A failed open counts as nothing queued and is tried
    // again.
    for (int i = 0; i < 3000; ++i) {
      int queued = 0;
      const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::ioctl(fd, FIONREAD, &queued);
        ::close(fd);
      }
      if (queued >= bytes) return;
      std::this_thread::sleep_for(1ms);
    }
    // This failure is not fatal, so the calling test carries on after it.
    ADD_FAILURE() << "requests did not reach the server";
  }

  // Starts `n` stats of "f" and waits until they are pending at the frozen server.
  std::vector<std::future<Result<Attrs>>> pendingStats(int n) {
    // The futures come from std::async, so destroying one waits for its call to return. A test has
    // to end the calls, by close() or by killing the server, before it lets go of them.
    std::vector<std::future<Result<Attrs>>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::async(std::launch::async, [this] { return client_->stat(*Context::background(), "f"); }));
    }
    // Four stats make 4 * 14 = 56 bytes. The count is of bytes, not requests, so the pipe must be
    // empty beforehand.
    awaitQueued(n * kStatRequestBytes);
    return out;
  }

  // Packet length, type, request id, path length and the single byte of "f": 14 bytes. A longer
  // path would need another value.
  static constexpr int kStatRequestBytes = 4 + 1 + 4 + 4 + 1;
};

// Runs both ways a context can end against one client, so the second case also shows that the
// first left the connection usable.
TEST_F(LifecycleTest, EndedContextEndsThePendingCall) {
  struct Case {
    const char* name;
    std::function<std::pair<ContextPtr, CancelFunc>()> make;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"cancelled", [] { return Context::withCancel(nullptr); }, &kCanceled},
      {"deadline", [] { return Context::withTimeout(nullptr, 200ms); }, &kDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->stop();
    auto [ctx, cancel] = tc.make();
    // The thread gets its own copy of the context pointer.
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return client_->stat(*ctx, "f"); });
    // The cancel must come after the request is in the pipe, or the test would cover a call that
    // never started. The deadline needs no such step, as it passes by itself after 200 ms.
    if (tc.want == &kCanceled) {
      awaitQueued(kStatRequestBytes);
      cancel();
    }
    ASSERT_EQ(call.wait_for(kLiveness), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(*tc.want)) << r.error().text();
    // In the cancelled case this is the second call, so cancelling twice has to be harmless.
    cancel();
    // The late reply is dropped and the client serves the next call.
    server_->resume();
    // The resumed server answers the abandoned stat first; this call must be matched to its own
    // reply and not to that one.
    auto a = client_->stat(*ctx_, "f");
    ASSERT_TRUE(a.ok()) << a.error().text();
    // The length of "content".
    EXPECT_EQ(a->size, 7u);
  }
  // A call on an ended context does not start.
  auto [done, cancel] = Context::withCancel(nullptr);
  cancel();
  auto r = client_->realPath(*done, ".");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCanceled));
}

// A cancelled OPEN may still succeed on the server, and then nobody holds the handle. The test
// counts the server's descriptors before and after to see that the client closes it by itself.
TEST_F(LifecycleTest, GivenUpOpenDoesNotLeaveTheHandleOpen) {
  // Taken before the OPEN is sent, as the number to return to.
  const std::size_t fds = server_->openFds();
  server_->stop();
  auto [ctx, cancel] = Context::withCancel(nullptr);
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return client_->open(*ctx, "f", kOpenRead); });
  awaitQueued(1);  // the OPEN has left: only the late reply can tell its handle
  cancel();
  ASSERT_EQ(call.wait_for(kLiveness), std::future_status::ready);
  auto h = call.get();
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().is(kCanceled));
  server_->resume();
  // Two round trips: the first lets the late HANDLE arrive (and its CLOSE be queued), the second
  // follows that CLOSE through the server.
  ASSERT_TRUE(client_->realPath(*ctx_, ".").ok());
  ASSERT_TRUE(client_->realPath(*ctx_, ".").ok());
  // A handle left open would show here as fds + 1.
  EXPECT_EQ(server_->openFds(), fds);
}

// The cancel comes from inside the sink, while further READs may be in flight. Their late replies
// must not disturb the calls that follow on the same connection.
TEST_F(LifecycleTest, CancelledDownloadStopsAndClientGoesOn) {
  writeLocalFile(dir_ / "big", std::string(8 * 1024 * 1024, 'b'));
  auto h = client_->open(*ctx_, "big", kOpenRead);
  ASSERT_TRUE(h.ok());
  auto [ctx, cancel] = Context::withCancel(nullptr);
  std::uint64_t got = 0;
  auto n = client_->download(*ctx, *h, [&, cancel = cancel](std::string_view b) {
    got += b.size();
    // The sink itself still reports success, so the error seen below comes from the context and
    // not from the sink.
    if (got >= 1024 * 1024) cancel();
    return Status();
  });
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(kCanceled));
  // Cancelling at 1 MiB of 8 MiB must stop the delivery well before the end of the file.
  EXPECT_LT(got, 8u * 1024 * 1024);
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());
  auto a = client_->stat(*ctx_, "big");
  ASSERT_TRUE(a.ok()) << a.error().text();
}

// close() has to end the calls without help from the server, which stays frozen until the last
// line.
TEST_F(LifecycleTest, CloseFailsPendingCalls) {
  server_->stop();
  auto calls = pendingStats(4);
  client_->close();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(kLiveness), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kClosed)) << r.error().text();
  }
  // A close asked for by the user is a normal end, so wait() reports success, while the calls it
  // interrupted get kClosed.
  EXPECT_TRUE(client_->wait().ok());
  client_->close();  // again: nothing happens
  auto after = client_->stat(*ctx_, "f");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(kClosed));
  server_->resume();
}

TEST_F(LifecycleTest, ServerDeathFailsPendingCallsAndWaitReportsIt) {
  server_->stop();
  auto calls = pendingStats(4);
  // kill() works on a stopped process and also reaps it. The parent closed its copies of the
  // child's pipe ends at the start, so the client now reads end of stream.
  server_->kill();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(kLiveness), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kConnectionLost)) << r.error().text();
  }
  // wait() blocks until the client has ended, so it runs on its own thread to let the limit apply.
  auto ended = std::async(std::launch::async, [&] { return client_->wait(); });
  ASSERT_EQ(ended.wait_for(kLiveness), std::future_status::ready);
  Status why = ended.get();
  ASSERT_FALSE(why.ok());
  EXPECT_TRUE(why.error().is(kConnectionLost));
  // The sentinel's own text is "connection lost". The prefixed text shows that identity and
  // wording are separate, so both are checked.
  EXPECT_EQ(why.error().text(), "sftp: connection lost");
  auto after = client_->stat(*ctx_, "f");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "sftp: connection lost");
  // close() after the end does not hide the cause.
  client_->close();
  EXPECT_EQ(client_->wait().error().text(), "sftp: connection lost");
}

// Replies that no real server sends. `reply` answers the first request (a REALPATH).
struct Violation {
  const char* name;
  // The id is that of the request being answered. Replies that break the framing ignore it.
  std::function<void(ScriptedServer&, std::uint32_t id)> reply;
  std::string callError;     // what the call returns
  bool endsClient;           // whether the whole client ends with that error
};

// Puts the correct big-endian length before a body, so that the fault under test lies in the body
// and not in the framing: {104, 0, 0} becomes 0, 0, 0, 3, 104, 0, 0.
std::vector<std::uint8_t> rawPacket(std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                                   static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ProtocolViolationTest, BadRepliesAreRefusedClearly) {
  // Takes the count and the entry bytes separately, so that a case can make them disagree.
  const auto name = [](ScriptedServer& s, std::uint32_t id, std::uint32_t count, std::string_view extra) {
    wire::Packet p(wire::kName);
    p.u32(count);
    p.buffer().insert(p.buffer().end(), extra.begin(), extra.end());
    s.send(std::move(p), id);
  };
  // The first four cases break the framing or the matching of ids, after which no later reply
  // could be relied on, so the client ends. The others arrive whole and under the right id, so
  // they fail just their call. For example, "string past the end" announces 256 bytes (0, 0, 1, 0)
  // and supplies two.
  const std::vector<Violation> cases = {
      {"oversized packet", [](ScriptedServer& s, std::uint32_t) { s.sendRaw({0x7f, 0xff, 0xff, 0xff, 104}); },
       "sftp: server sent a packet of 2147483647 bytes (limit 263168)", true},
      {"empty packet", [](ScriptedServer& s, std::uint32_t) { s.sendRaw({0, 0, 0, 0}); }, "sftp: server sent an empty packet",
       true},
      {"too short for an id", [](ScriptedServer& s, std::uint32_t) { s.sendRaw(rawPacket({104, 0, 0})); },
       "sftp: reply too short", true},
      {"unknown id", [&](ScriptedServer& s, std::uint32_t id) { name(s, id + 1000, 0, ""); },
       "sftp: reply to unknown request", true},
      {"huge name count", [&](ScriptedServer& s, std::uint32_t id) { name(s, id, 0x10000000, "abc"); },
       "sftp: malformed NAME reply", false},
      {"string past the end", [&](ScriptedServer& s, std::uint32_t id) { name(s, id, 1, std::string("\0\0\1\0ab", 6)); },
       "sftp: malformed NAME reply", false},
      {"two names", [&](ScriptedServer& s, std::uint32_t id) {
         // Two entries of 13 bytes: a length of 1, the name, an empty long name and zero attribute
         // flags. The explicit size of 26 is needed because the literal contains zero bytes.
         name(s, id, 2, std::string("\0\0\0\1a\0\0\0\0\0\0\0\0\0\0\0\1b\0\0\0\0\0\0\0\0", 26));
       },
       "sftp: 2 names where one was asked for", false},
      {"wrong reply type", [](ScriptedServer& s, std::uint32_t id) {
         // The handle is well formed; the reply is wrong just by its type.
         wire::Packet p(wire::kHandle);
         p.str("h");
         s.send(std::move(p), id);
       },
       "sftp: unexpected HANDLE reply", false},
      {"OK status", [](ScriptedServer& s, std::uint32_t id) { s.sendStatus(id, 0, "Success"); },
       "sftp: OK status instead of NAME", false},
      {"unknown status code", [](ScriptedServer& s, std::uint32_t id) { s.sendStatus(id, 77, ""); }, "sftp: status 77",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the server, whose destructor joins the thread that uses it through the
    // handler.
    bool first = true;
    ScriptedServer server(ScriptedServer::versionPacket(3, {}),
                          [&](ScriptedServer& s, std::uint8_t type, std::uint32_t id, wire::Reader&) {
                            if (first) {
                              first = false;
                              tc.reply(s, id);
                              return true;
                            }
                            if (type != wire::kRealpath) return false;
                            // A correct answer, "/", to each REALPATH after the first, so the
                            // follow-up call can succeed.
                            name(s, id, 1, std::string("\0\0\0\1/\0\0\0\0\0\0\0\0", 13));
                            return true;
                          });
    auto client = Client::start(server.stream());
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto ctx = Context::background();
    auto r = (*client)->realPath(*ctx, ".");
    ASSERT_FALSE(r.ok());
    // Compares just the beginning, so an error may carry more detail after the expected text.
    EXPECT_EQ(r.error().text().substr(0, tc.callError.size()), tc.callError);
    if (tc.endsClient) {
      EXPECT_TRUE(r.error().is(kProtocolError));
      // The call and wait() must give the same cause.
      EXPECT_EQ((*client)->wait().error().text(), r.error().text());
    } else {
      // Uses the same connection again: a bad reply to one call must leave the stream in step.
      auto next = (*client)->realPath(*ctx, ".");
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_EQ(*next, "/");
    }
    (*client)->close();
  }
}

// start() must return the handshake error itself, since no client exists yet that could report it
// later.
TEST(ProtocolViolationTest, BadHandshakeFailsStart) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first;
    std::string error;
  };
  // "truncated extension" announces a 9-byte string and holds one byte. "oversized" has the length
  // 0x01000000, which is 16777216. An empty first packet makes the scripted server hang up after
  // INIT.
  const std::vector<Case> cases = {
      {"version 2", ScriptedServer::versionPacket(2, {}), "sftp: server speaks version 2, not 3"},
      {"not VERSION", rawPacket({101, 0, 0, 0, 1}), "sftp: server did not answer with VERSION"},
      {"truncated extension", rawPacket({2, 0, 0, 0, 3, 0, 0, 0, 9, 'a'}), "sftp: malformed VERSION reply"},
      {"oversized", {0x01, 0, 0, 0, 2}, "sftp: server sent a packet of 16777216 bytes (limit 263168)"},
      {"stream ends", {}, "sftp: connection lost"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer server(tc.first, [](ScriptedServer&, std::uint8_t, std::uint32_t, wire::Reader&) { return false; });
    auto client = Client::start(server.stream());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(), tc.error);
  }
}

// The server greets with no extensions, and its handler counts whatever arrives after INIT. Calls
// that need an extension must fail in the client, before anything is sent.
TEST(ProtocolViolationTest, MissingExtensionsAreReportedWithoutSending) {
  int requests = 0;
  ScriptedServer server(ScriptedServer::versionPacket(3, {}), [&](ScriptedServer&, std::uint8_t, std::uint32_t, wire::Reader&) {
    ++requests;
    return false;
  });
  auto client = Client::start(server.stream());
  ASSERT_TRUE(client.ok());
  auto ctx = Context::background();
  Client& c = **client;
  // The handle is made up, which does no harm because fsync has to be refused before it is used.
  const Handle h{"h"};
  // A call that wrongly succeeds becomes an error without the expected identity, so it fails the
  // checks below instead of being read as an error it does not hold.
  const auto errorOf = [](const auto& r) { return r.ok() ? Error("succeeded") : r.error(); };
  const std::vector<std::pair<std::string, Error>> cases = {
      {"posix-rename@openssh.com", errorOf(c.posixRename(*ctx, "a", "b"))},
      {"hardlink@openssh.com", errorOf(c.hardlink(*ctx, "a", "b"))},
      {"fsync@openssh.com", errorOf(c.fsync(*ctx, h))},
      {"lsetstat@openssh.com", errorOf(c.lsetStat(*ctx, "a", Attrs().setPermissions(0600)))},
      {"expand-path@openssh.com", errorOf(c.expandPath(*ctx, "~"))},
      {"limits@openssh.com", errorOf(c.limits(*ctx))},
  };
  for (const auto& [ext, err] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(err.is(kOpUnsupported));
    EXPECT_EQ(err.text(), "sftp: server does not offer " + ext);
  }
  // Counts requests from start() too, so the handshake may not be followed by an unasked-for
  // request either.
  EXPECT_EQ(requests, 0);
  (*client)->close();
}

}  // namespace
}  // namespace kv::sftp
