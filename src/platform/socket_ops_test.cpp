// The platform's socket calls and the wakeable waits over them, on real sockets: the same cases
// hold for the POSIX and the Windows implementation.
#include "platform/socket_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "platform/wait/os_wait.h"
#include "util/context.h"
#include "util/fdwait.h"

namespace kv::platform {
namespace {

struct Pair {
  UniqueFd a, b;
};

Pair makePair() {
  Socket fds[2];
  int code = 0;
  EXPECT_TRUE(makeSocketPair(fds, code)) << socketErrorText(code);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sends all of `text` (a socket pair's buffer takes a few bytes at once).
void sendAll(Socket s, const std::string& text) {
  const auto r = socketSend(s, text.data(), text.size());
  ASSERT_EQ(r.err, SockErr::kNone) << socketErrorText(r.code);
  ASSERT_EQ(r.n, text.size());
}

std::string recvNow(Socket s) {
  char buf[256];
  const auto r = socketRecv(s, buf, sizeof buf);
  EXPECT_EQ(r.err, SockErr::kNone) << socketErrorText(r.code);
  return std::string(buf, r.err == SockErr::kNone ? r.n : 0);
}

TEST(SocketPair, CarriesBytesBothWaysAndEnds) {
  auto p = makePair();
  char buf[16];
  // A pair carries inner hops: its round trip says nothing of theirs.
  EXPECT_EQ(socketRoundTripMicros(p.a.get()), 0u);
  // Nothing sent yet: a read would block rather than wait.
  EXPECT_EQ(socketRecv(p.b.get(), buf, sizeof buf).err, SockErr::kWouldBlock);

  sendAll(p.a.get(), "ping");
  ASSERT_EQ(*waitFd(p.b.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(p.b.get()), "ping");
  sendAll(p.b.get(), "pong");
  ASSERT_EQ(*waitFd(p.a.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(p.a.get()), "pong");

  // Shutting down our sending side: the peer reads the end after the bytes already sent.
  sendAll(p.a.get(), "last");
  shutdownSocket(p.a.get(), true);
  ASSERT_EQ(*waitFd(p.b.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(p.b.get()), "last");
  ASSERT_EQ(*waitFd(p.b.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  const auto end = socketRecv(p.b.get(), buf, sizeof buf);
  EXPECT_EQ(end.err, SockErr::kNone);
  EXPECT_EQ(end.n, 0u);
  // The other direction still works.
  sendAll(p.b.get(), "still");
  ASSERT_EQ(*waitFd(p.a.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(p.a.get()), "still");
}

TEST(SocketPair, DuplicateOutlivesTheOriginal) {
  auto p = makePair();
  int code = 0;
  UniqueFd dup(duplicateSocket(p.a.get(), code));
  ASSERT_TRUE(dup.valid()) << socketErrorText(code);
  p.a.reset();
  sendAll(dup.get(), "via dup");
  ASSERT_EQ(*waitFd(p.b.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(p.b.get()), "via dup");
}

TEST(SocketPair, SendToAClosedPeerFailsWithoutASignal) {
  auto p = makePair();
  p.b.reset();
  // The first sends may still be taken; one soon fails as a broken pipe or a reset, and the
  // process does not die of SIGPIPE.
  SockResult r;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 64 && r.err == SockErr::kNone; ++i) r = socketSend(p.a.get(), chunk.data(), chunk.size());
  EXPECT_TRUE(r.err == SockErr::kPipe || r.err == SockErr::kReset) << socketErrorText(r.code);
  EXPECT_FALSE(socketErrorText(r.code).empty());
}

TEST(WaitFd, WokenByWakerOrContextAndTimesOut) {
  auto p = makePair();
  Waker waker;
  ASSERT_TRUE(waker.ok());
  // Nothing ready: the wait ends by its time-out.
  EXPECT_EQ(*waitFd(p.a.get(), false, &waker, nullptr, 0), Ready::kTimeout);

  // A wake from another thread ends a wait with no time limit.
  std::thread t([&] { waker.wake(); });
  EXPECT_EQ(*waitFd(p.a.get(), false, &waker, nullptr, -1), Ready::kWoken);
  t.join();
  // It stays woken until drained, however many wakes came.
  waker.wake();
  EXPECT_EQ(*waitFd(p.a.get(), false, &waker, nullptr, 0), Ready::kWoken);
  waker.drain();
  EXPECT_EQ(*waitFd(p.a.get(), false, &waker, nullptr, 0), Ready::kTimeout);

  // A context ended from another thread ends the wait too, and its done handle stays signalled.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread c([cancel = cancel] { cancel(); });
  EXPECT_EQ(*waitFd(p.a.get(), false, nullptr, ctx.get(), -1), Ready::kWoken);
  c.join();
  WaitItem item{ctx->doneFd(), kWaitIn, 0};
  std::string error;
  EXPECT_EQ(waitHandles(&item, 1, 0, error), 1) << error;
  EXPECT_NE(item.ready & kWaitIn, 0u);

  // A writable socket is ready for writing at once.
  EXPECT_EQ(*waitFd(p.a.get(), true, &waker, nullptr, 10000), Ready::kWritable);
  // No handle at all: only the time-out ends it.
  EXPECT_EQ(*waitFd(kNoOsHandle, false, &waker, nullptr, 0), Ready::kTimeout);
}

TEST(WaitHandles, ReportsEachItemAndSkipsAbsentOnes) {
  auto p = makePair();
  const OsHandle ev = makeWakeEvent();
  ASSERT_NE(ev, kNoOsHandle);
  signalWakeEvent(ev);
  sendAll(p.b.get(), "x");
  ASSERT_EQ(*waitFd(p.a.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  WaitItem items[] = {
      {kNoOsHandle, kWaitIn, 0},        // ignored
      {ev, kWaitIn, 0},                 // signalled
      {p.a.get(), kWaitIn, 0},          // a byte waits
      {p.b.get(), kWaitIn, 0},          // nothing to read
  };
  std::string error;
  EXPECT_EQ(waitHandles(items, 4, 0, error), 2) << error;
  EXPECT_EQ(items[0].ready, 0u);
  EXPECT_NE(items[1].ready & kWaitIn, 0u);
  EXPECT_NE(items[2].ready & kWaitIn, 0u);
  EXPECT_EQ(items[3].ready, 0u);
  drainWakeEvent(ev);
  closeHandle(ev);
}

TEST(IpLiteral, ParsesAndFormatsTheirOwnFamily) {
  struct Case {
    const char* text;
    bool v6;
    bool ok;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true, "127.0.0.1"},
      {"10.1.2.3", false, true, "10.1.2.3"},
      {"::1", true, true, "::1"},
      {"2001:0db8:0:0:0:0:0:1", true, true, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, true, "::ffff:10.0.0.1"},
      {"::1", false, false, nullptr},        // an IPv6 literal is not IPv4
      {"127.0.0.1", true, false, nullptr},   // nor the other way round
      {"[::1]", true, false, nullptr},       // no brackets
      {"fe80::1%eth0", true, false, nullptr},  // no zone
      {"256.0.0.1", false, false, nullptr},
      {"localhost", false, false, nullptr},
      {"", false, false, nullptr},
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[16] = {};
    EXPECT_EQ(parseIpLiteral(c.text, c.v6, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(formatIpLiteral(c.v6, bytes), c.canonical) << c.text;
    }
  }
}

TEST(ListenTcp, AcceptsLoopbackConnectionsAndRefusesABoundPort) {
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  std::string bound;
  const char* step = "";
  int code = 0;
  UniqueFd listener(listenTcp(false, loopback, 0, bound, step, code));
  ASSERT_TRUE(listener.valid()) << step << ": " << socketErrorText(code);
  ASSERT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
  const auto port = static_cast<std::uint16_t>(std::stoi(bound.substr(10)));
  ASSERT_NE(port, 0);

  // Nothing queued: accept would block.
  std::string peer;
  SockResult res;
  EXPECT_FALSE(UniqueFd(acceptTcp(listener.get(), peer, res)).valid());
  EXPECT_EQ(res.err, SockErr::kWouldBlock);

  // A connection is accepted with its peer's address, and carries bytes.
  auto ctx = Context::background();
  auto dialed = dialSocket(*ctx, "127.0.0.1", port, std::chrono::seconds(10), std::chrono::seconds(30));
  ASSERT_TRUE(dialed.ok()) << dialed.error().text();
  ASSERT_EQ(*waitFd(listener.get(), false, nullptr, nullptr, 10000), Ready::kReadable);
  UniqueFd conn(acceptTcp(listener.get(), peer, res));
  ASSERT_TRUE(conn.valid()) << socketErrorText(res.code);
  EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
  EXPECT_EQ(socketPeerAddress(conn.get()).rfind("127.0.0.1:", 0), 0u);
  sendAll(conn.get(), "hello");
  const auto client = static_cast<Socket>(dialed->socket.get());
  ASSERT_EQ(*waitFd(client, false, nullptr, nullptr, 10000), Ready::kReadable);
  EXPECT_EQ(recvNow(client), "hello");
  // The connecting side has its handshake's round trip; on Windows a loopback peer says nothing (a
  // socket pair is one there).
#ifdef _WIN32
  EXPECT_EQ(socketRoundTripMicros(client), 0u);
#else
  EXPECT_GT(socketRoundTripMicros(client), 0u);
#endif

  // The same port again is refused at bind, with the system's text.
  std::string again;
  UniqueFd second(listenTcp(false, loopback, port, again, step, code));
  EXPECT_FALSE(second.valid());
  EXPECT_STREQ(step, "bind");
  EXPECT_FALSE(socketErrorText(code).empty());
}

}  // namespace
}  // namespace kv::platform
