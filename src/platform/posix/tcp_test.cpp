// TCP dial and stream against real loopback listeners: data both ways, the peer's end, close() waking
// a blocked reader, and the dial's refusals, time-out and cancellation.
#include "platform/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "util/fdwait.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port of its own.
struct Listener {
  // sin_port stays 0, so the kernel picks a free port at bind() and getsockname() reads it back.
  explicit Listener(int backlog = 8) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  UniqueFd fd;
  int port = 0;
};

// A port nothing listens on (bound once, then released).
int freePort() {
  Listener l;
  return l.port;
}

// Returns what has arrived once the peer ends or a read fails; it does not tell these apart.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Tcp, CarriesBytesBothWaysUntilThePeerEnds) {
  // The literal is settled by the numeric try, while "localhost" takes the path through the helper
  // thread, so both branches of the look-up run.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Listener l;
    auto s = dialTCP(*Context::background(), host, l.port, 5s);
    ASSERT_TRUE(s.ok()) << s.error().text();
    UniqueFd peer = l.accept();
    ASSERT_TRUE(peer.valid());

    const std::string big(1 << 20, 'x');  // more than the socket buffers: write must wait for room
    // The peer must be drained beside the write: with nobody reading, write() would wait without
    // end once the buffers are full.
    std::thread drain([&] { EXPECT_EQ(readAll(peer.get()).size(), big.size()); });
    ASSERT_TRUE((*s)->write(big).ok());
    (*s)->close();
    // Joined only after close(), since readAll() returns when it sees the end that close() sends.
    drain.join();

    Listener l2;
    auto s2 = dialTCP(*Context::background(), host, l2.port, 5s);
    ASSERT_TRUE(s2.ok()) << s2.error().text();
    UniqueFd peer2 = l2.accept();
    ASSERT_EQ(::write(peer2.get(), "hello", 5), 5);
    // The peer is gone before the first read, yet the five queued bytes must still arrive ahead of
    // the end.
    peer2.reset();
    std::string got;
    char buf[64];
    for (;;) {
      auto n = (*s2)->read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
  }
}

// The bare socket handed to code that polls it itself: connected, non-blocking, not inherited,
// no Nagle, and the keep-alive it was asked for.
TEST(Tcp, DialSocketGivesATunedNonBlockingSocket) {
  Listener l;
  // Two values, neither of them the 15 s of dialTCP, show that the argument itself reaches the
  // socket.
  for (const auto keepAlive : {7s, 30s}) {
    auto d = dialSocket(*Context::background(), "127.0.0.1", l.port, 5s, keepAlive);
    ASSERT_TRUE(d.ok()) << d.error().text();
    UniqueFd peer = l.accept();
    ASSERT_TRUE(peer);
    const int fd = d->socket.get();
    EXPECT_EQ(d->remote, "127.0.0.1:" + std::to_string(l.port));
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
    EXPECT_NE(v, 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
    EXPECT_EQ(v, keepAlive.count());
    // One byte sent straight away shows that the connect was complete when dialSocket returned.
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    EXPECT_EQ(::read(peer.get(), &c, 1), 1);
  }
}

TEST(Tcp, CloseWakesABlockedReadAndEndsTheStream) {
  Listener l;
  auto s = dialTCP(*Context::background(), "127.0.0.1", l.port, 5s);
  ASSERT_TRUE(s.ok()) << s.error().text();
  UniqueFd peer = l.accept();
  TcpStream& stream = **s;
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return stream.read(buf);
  });
  // Still pending after 100 ms, so the read is waiting and did not return early with an error or
  // an end.
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "nothing was sent";
  stream.close();
  // The 10 s are only an upper limit; a woken reader finishes at once.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(tcperr::closed()));
  // The stream object still holds its descriptor here, so the end the peer sees comes from the
  // shutdown in close().
  EXPECT_EQ(readAll(peer.get()), "") << "the peer sees the end";
  auto w = stream.write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(tcperr::closed()));
  stream.close();  // again: nothing happens
}

TEST(Tcp, DialFailures) {
  const int refused = freePort();
  struct Case {
    std::string host;
    int64_t port;
    std::string text;
    const Error* identity;
  };
  // The refused port must carry the network identity. The other two fail the range check on either
  // side, 65536 being the first value too large, and "::1" also shows the brackets around an IPv6
  // host.
  const Case cases[] = {
      {"127.0.0.1", refused, "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused",
       &tcperr::network()},
      {"127.0.0.1", 65536, "dial tcp 127.0.0.1:65536: invalid port", nullptr},
      {"::1", -1, "dial tcp [::1]:-1: invalid port", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = dialTCP(*Context::background(), c.host, c.port, 5s);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.text);
    // A null identity means that only the text is compared.
    if (c.identity != nullptr) {
      EXPECT_TRUE(s.error().is(*c.identity));
    }
  }
}

TEST(Tcp, DialEndsAtTheTimeOutOrWithTheContext) {
  // A listener whose accept queue is full drops further connection attempts: they hang.
  Listener l(0);
  // On Linux a backlog of 0 still admits one connection. This one is never accepted, so it fills
  // the queue for all the dials that follow.
  auto first = dialTCP(*Context::background(), "127.0.0.1", l.port, 5s);
  ASSERT_TRUE(first.ok()) << first.error().text();

  // Here the dial's own limit ends first, with the context still alive, so the error is the
  // network time-out.
  auto timedOut = dialTCP(*Context::background(), "127.0.0.1", l.port, 200ms);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().text(), "dial tcp 127.0.0.1:" + std::to_string(l.port) + ": i/o timeout");
  EXPECT_TRUE(timedOut.error().is(tcperr::network()));

  // The limits are swapped: the context ends after 200 ms, long before the 30 s, and its own error
  // must come back instead of "i/o timeout".
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto expired = dialTCP(*ctx, "127.0.0.1", l.port, 30s);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().is(kDeadlineExceeded)) << expired.error().text();

  auto [ctx2, cancel2] = Context::withCancel(Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  // The cancel after 100 ms may meet the look-up or the connect; both lead to the same text.
  auto canceled = dialTCP(*ctx2, "localhost", l.port, 30s);
  stopper.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().text(), "context canceled");

  // ctx2 has already ended. Had the dial tried this port, the text would speak of a refused
  // connection.
  auto already = dialTCP(*ctx2, "127.0.0.1", freePort(), 5s);
  ASSERT_FALSE(already.ok());
  EXPECT_EQ(already.error().text(), "context canceled") << "nothing is tried once the context has ended";
  cancel();
}

}  // namespace
}  // namespace kv::platform
