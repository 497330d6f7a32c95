// SOCKS5 CONNECT negotiation over real socket pairs and loopback TCP: the replies written, the
// error texts, and that nothing past the request is read.
#include "transport/ssh/socks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <initializer_list>
#include <thread>

#include "transport/errors.h"
#include "transport/ssh/forward_address.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh {
namespace {

using namespace std::chrono_literals;

// Drives socksRequest() and socksReply() with hand-built byte strings and compares what comes back
// with what stays in the socket. The table and truncation tests go through negotiate(), which
// writes the input, half-closes the client and then negotiates on the same thread. The timing and
// cancellation tests use the SocksTcp fixture instead, where the client's side can stay open and a
// second thread can step in. Expected bytes are built by the small helpers at the top.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The code is the one byte that varies; the address type stays IPv4 with a zero address and port,
// whatever type the client asked for.
std::string reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

const std::string kGreet = bytes({5, 1, 0});
const std::string kAccept = bytes({5, 0});

// The length goes out as one byte, so the host must not exceed 255 bytes. The port is split into
// high and low byte: 443 becomes 1, 187.
std::string domainRequest(const std::string& host, int port, int command = 1) {
  return bytes({5, command, 0, 3, static_cast<int>(host.size())}) + host + bytes({port >> 8, port & 0xFF});
}

// Everything readable on `fd` now; with `toEnd`, until the peer's end of stream.
std::string drain(int fd, bool toEnd) {
  std::string out;
  char buf[512];
  for (;;) {
    auto r = net::readSome(fd, buf, sizeof buf);
    if (r.state == net::Io::kDone) {
      out.append(buf, r.n);
    } else if (r.state == net::Io::kWouldBlock && toEnd) {
      (void)waitFd(fd, false, nullptr, nullptr, 5000);
    } else {
      // Whatever is neither data nor a would-block under toEnd ends the loop, so an end of stream
      // and an error both return what was gathered so far.
      return out;
    }
  }
}

// The four results of one negotiation, kept as plain values so that they can still be compared
// after the sockets are closed.
struct Outcome {
  std::string result;  // the target, or the error text
  bool ok = false;
  std::string reply;  // what the client received
  std::string rest;   // what stayed unread in the socket
};

// Sends `input` and ends the client's sending side, so a short input reads as the end of stream.
Outcome negotiate(const std::string& input) {
  auto pair = net::socketPair();
  EXPECT_TRUE(pair.ok());
  auto& [client, server] = *pair;
  EXPECT_TRUE(net::writeAll(client.get(), input.data(), input.size(), Clock::now() + 5s).ok());
  // Half-closes the client: the server meets an end of stream after the input, while the client
  // can still receive the replies.
  net::shutdownWrite(client.get());
  auto ctx = Context::background();
  auto r = socksRequest(*ctx, server.get(), 10s);
  Outcome out;
  out.ok = r.ok();
  out.result = r.ok() ? *r : r.error().text();
  // Not read to the end: the server's side is still open, so an end of stream would not come.
  // Whatever socksRequest() wrote is already there, since it has returned.
  out.reply = drain(client.get(), false);
  // Here the end does come, from the client's half-close, so the bytes left over are collected in
  // full.
  out.rest = drain(server.get(), true);
  return out;
}

// Each row gives the bytes sent, the target or error text, the bytes the client must receive and
// the bytes that must stay unread. The last column shows where reading stops: after the port on
// success, and right at the offending field on a refusal.
TEST(Socks, Requests) {
  const std::string v6Loopback = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string v6Doc = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string v6Mapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3});
  // Also appended to the bad greetings, where it has to come back whole as unread data.
  const std::string ipv4Request = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  const struct {
    const char* name;
    std::string input;
    std::string result;  // target or error text
    // Starts with the method choice whenever the greeting was accepted, so a refused request shows
    // kAccept followed by the ten reply bytes.
    std::string reply;
    std::string rest;
  } cases[] = {
      {"ipv4", kGreet + ipv4Request + "payload", "127.0.0.1:80", kAccept, "payload"},
      {"ipv6", kGreet + bytes({5, 1, 0, 4}) + v6Loopback + bytes({0x1f, 0x90}), "[::1]:8080", kAccept, ""},
      {"ipv6 long form", kGreet + bytes({5, 1, 0, 4}) + v6Doc + bytes({0, 22}) + "x", "[2001:db8::1]:22", kAccept, "x"},
      {"ipv4-mapped", kGreet + bytes({5, 1, 0, 4}) + v6Mapped + bytes({1, 187}), "10.1.2.3:443", kAccept, ""},
      {"domain", bytes({5, 2, 2, 0}) + domainRequest("example.com", 443) + "GET /", "example.com:443", kAccept,
       "GET /"},
      {"domain with colon", kGreet + domainRequest("::1", 65535), "[::1]:65535", kAccept, ""},
      {"version 4 greeting", bytes({4, 1, 0}) + ipv4Request, "invalid SOCKS5 greeting", "", bytes({0}) + ipv4Request},
      {"zero methods", bytes({5, 0}) + ipv4Request, "invalid SOCKS5 greeting", "", ipv4Request},
      {"only user/password", bytes({5, 1, 2}) + ipv4Request, "SOCKS5 authentication method unsupported",
       bytes({5, 0xFF}), ipv4Request},
      {"no acceptable method", bytes({5, 3, 1, 2, 0x80}), "SOCKS5 authentication method unsupported", bytes({5, 0xFF}),
       ""},
      {"bind", kGreet + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "only SOCKS5 TCP CONNECT is supported",
       kAccept + reply(7), bytes({127, 0, 0, 1, 0, 80})},
      {"udp associate", kGreet + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), "only SOCKS5 TCP CONNECT is supported",
       kAccept + reply(7), bytes({127, 0, 0, 1, 0, 80})},
      {"request version", kGreet + bytes({4, 1, 0, 1}), "invalid SOCKS5 request", kAccept + reply(1), ""},
      {"reserved byte", kGreet + bytes({5, 1, 1, 1}), "invalid SOCKS5 request", kAccept + reply(1), ""},
      {"reserved before command", kGreet + bytes({5, 2, 1, 1}), "invalid SOCKS5 request", kAccept + reply(1), ""},
      {"empty domain", kGreet + bytes({5, 1, 0, 3, 0, 0, 80}), "empty SOCKS5 domain", kAccept + reply(8),
       bytes({0, 80})},
      {"address type 5", kGreet + bytes({5, 1, 0, 5, 1, 2}), "unsupported SOCKS5 address type", kAccept + reply(8),
       bytes({1, 2})},
      {"address type 0", kGreet + bytes({5, 1, 0, 0}), "unsupported SOCKS5 address type", kAccept + reply(8), ""},
      {"domain with space", kGreet + domainRequest("a b", 80) + "z", "invalid forwarding target address",
       kAccept + reply(1), "z"},
      {"domain with no-break space", kGreet + domainRequest("a\xC2\xA0z", 80), "invalid forwarding target address",
       kAccept + reply(1), ""},
      {"domain with NUL", kGreet + domainRequest(std::string("a\0z", 3), 80), "invalid forwarding target address",
       kAccept + reply(1), ""},
      {"domain with bracket", kGreet + domainRequest("a]b", 80), "invalid forwarding target address",
       kAccept + reply(1), ""},
      {"port 0", kGreet + domainRequest("example.com", 0), "invalid forwarding target port", kAccept + reply(1), ""},
      {"ipv4 port 0", kGreet + bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 0}), "invalid forwarding target port",
       kAccept + reply(1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = negotiate(c.input);
    EXPECT_EQ(out.result, c.result);
    // Success is derived from the reply: a row whose client receives the bare method choice must
    // succeed. The failing rows get nothing, 05 FF, or kAccept with a refusal behind it. A request
    // cut short after the greeting would break this rule, as it fails with the bare choice sent,
    // so it belongs in the truncation test.
    EXPECT_EQ(out.ok, c.reply == kAccept);
    EXPECT_EQ(out.reply, c.reply);
    // The version 4 row shows the step size: the two greeting bytes are taken and refused, so the
    // method byte 0 stays in front of the request.
    EXPECT_EQ(out.rest, c.rest);
  }
}

// A request cut short anywhere ends with the end-of-stream error and no reply beyond the method
// choice already sent.
TEST(Socks, TruncatedAtEveryByte) {
  const struct {
    const char* name;
    std::string full;
    // For the domain request: 2 greeting bytes, 2 methods (4), 4 header bytes (8), the length (9),
    // "host" (13), then the port up to 15. A change in how socksRequest() splits its reads has to
    // be followed here.
    std::vector<std::size_t> boundaries;  // where one exact read ends and the next begins
  } requests[] = {
      {"domain", bytes({5, 2, 1, 0}) + domainRequest("host", 22), {0, 2, 4, 8, 9, 13}},
      {"ipv6", kGreet + bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 22}), {0, 2, 3, 7, 23}},
  };
  for (const auto& req : requests) {
    // The third boundary is the end of the method list, 4 for the domain request and 3 for the
    // IPv6 one. From there on the method choice has been sent.
    const std::size_t greetingEnd = req.boundaries[2];
    // The full length is left out, since that request would succeed.
    for (std::size_t k = 0; k < req.full.size(); ++k) {
      SCOPED_TRACE(std::string(req.name) + " cut at " + std::to_string(k));
      const Outcome out = negotiate(req.full.substr(0, k));
      // A cut at 9 leaves the host read with no byte at all and gives "EOF"; a cut at 10 gives it
      // "h" and then the end, hence "unexpected EOF".
      const bool atBoundary = std::find(req.boundaries.begin(), req.boundaries.end(), k) != req.boundaries.end();
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.result, atBoundary ? "EOF" : "unexpected EOF");
      EXPECT_EQ(out.reply, k >= greetingEnd ? kAccept : "");
    }
  }
}

TEST(Socks, ErrorIdentities) {
  EXPECT_TRUE(negotiate(kGreet).result == "EOF");
  auto pair = net::socketPair();
  ASSERT_TRUE(pair.ok());
  // Port 0 makes the target check fail. The error must keep its identity on the way through the
  // refusal, which a comparison of texts would not show. The client is not half-closed here, as a
  // complete request needs no end of stream.
  const std::string input = kGreet + domainRequest("x", 0);
  ASSERT_TRUE(net::writeAll(pair->first.get(), input.data(), input.size(), Clock::now() + 5s).ok());
  auto ctx = Context::background();
  auto r = socksRequest(*ctx, pair->second.get(), 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kInvalidTargetPort));
}

// Loopback TCP: a listener, a client socket and the accepted side.
class SocksTcp : public ::testing::Test {
 protected:
  // Connects before accepting, on one thread: the system completes the handshake for a listening
  // socket, so the dial does not wait for accept().
  void SetUp() override {
    auto l = net::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    const std::string address = listener_->address();
    auto ctx = Context::background();
    auto dialed = net::dialTCP(*ctx, "127.0.0.1", static_cast<uint16_t>(std::stoi(address.substr(10))), 5s);
    ASSERT_TRUE(dialed.ok()) << dialed.error().text();
    client_ = std::move(dialed->fd);
    auto accepted = listener_->accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    server_ = std::move(accepted->fd);
    peer_ = accepted->peer;
  }

  std::unique_ptr<net::Listener> listener_;
  UniqueFd client_, server_;
  // The client's address as the accepting side sees it, which the expected timeout texts contain.
  std::string peer_;
};

TEST_F(SocksTcp, SilentClientHitsTheLimit) {
  auto ctx = Context::background();
  auto r = socksRequest(*ctx, server_.get(), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read tcp " + peer_ + ": i/o timeout");
  EXPECT_TRUE(r.error().is(kNetworkOp));
  // Not even a method choice goes out, because the greeting never arrived.
  EXPECT_EQ(drain(client_.get(), false), "");
}

// The limit covers the whole negotiation: a client that keeps sending one byte at a time, each
// well within the limit, is still cut off.
TEST_F(SocksTcp, LimitCoversTheWholeNegotiation) {
  // 13 bytes at 50 ms apart take about 600 ms, twice the limit of 300 ms. The longest single read,
  // 4 bytes, needs about 200 ms, so a deadline that restarted with each read would let this
  // request through and fail the test.
  const std::string input = kGreet + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});  // no read longer than 4
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (char c : input) {
      if (stop || !net::writeAll(client_.get(), &c, 1, Clock::now() + 5s).ok()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto ctx = Context::background();
  auto r = socksRequest(*ctx, server_.get(), 300ms);
  // Set before the join, so the thread leaves at its next byte instead of sending the rest.
  stop = true;
  trickle.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read tcp " + peer_ + ": i/o timeout");
}

TEST_F(SocksTcp, ShutdownFromAnotherThreadWakesTheRead) {
  auto ctx = Context::background();
  auto pending = std::async(std::launch::async, [&] { return socksRequest(*ctx, server_.get(), 30s); });
  // Gives the other thread time to block in its first read. If it is slower than that, the read
  // still meets the shut-down socket.
  std::this_thread::sleep_for(50ms);
  net::shutdownBoth(server_.get());
  // 10 s is well below the 30 s limit, so a result by then comes from the shutdown and not from
  // the deadline.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  // Plain kEOF, as no byte of the greeting had come.
  EXPECT_TRUE(r.error().is(kEOF)) << r.error().text();
}

TEST_F(SocksTcp, ContextEndsTheNegotiation) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ASSERT_TRUE(net::writeAll(client_.get(), kGreet.data(), kGreet.size(), Clock::now() + 5s).ok());
  // The task holds its own reference to the context.
  auto pending = std::async(std::launch::async, [&, c = ctx] { return socksRequest(*c, server_.get(), 30s); });
  char choice[2];
  auto bg = Context::background();
  // Once the choice has arrived, the server has finished with the greeting and its next step is
  // the request header, so the cancel below lands in the second round.
  ASSERT_TRUE(net::readExact(*bg, client_.get(), choice, 2, Clock::now() + 10s).ok());  // now past the greeting
  cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();

  // An ended context reads nothing at all.
  const std::string request = domainRequest("h", 1);
  // The data is already waiting when the second negotiation starts, so an early read would show up
  // as missing bytes in the drain at the end.
  ASSERT_TRUE(net::writeAll(client_.get(), request.data(), request.size(), Clock::now() + 5s).ok());
  auto again = socksRequest(*ctx, server_.get(), 30s);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(kCanceled));
  // Lets the drain that follows find an end of stream.
  net::shutdownWrite(client_.get());
  EXPECT_EQ(drain(server_.get(), true), request);
}

TEST_F(SocksTcp, RepliesAfterTheDial) {
  const std::string input = kGreet + domainRequest("example.com", 80);
  ASSERT_TRUE(net::writeAll(client_.get(), input.data(), input.size(), Clock::now() + 5s).ok());
  auto ctx = Context::background();
  auto r = socksRequest(*ctx, server_.get(), 5s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "example.com:80");
  // Stands in for a caller whose dial was refused: after a successful negotiation the final reply
  // is the caller's to send.
  ASSERT_TRUE(socksReply(server_.get(), kSocksConnectionRefused).ok());
  net::shutdownWrite(server_.get());
  // The client sees 12 bytes in all: the 2-byte method choice and the 10-byte reply with code 5.
  EXPECT_EQ(drain(client_.get(), true), kAccept + reply(5));
}

TEST(Socks, ReplyToAGonePeerFails) {
  auto pair = net::socketPair();
  ASSERT_TRUE(pair.ok());
  // Closes the client's end, so the reply has no receiver and the write itself must report the
  // failure.
  pair->first.reset();
  auto st = socksReply(pair->second.get(), kSocksSucceeded);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kNetworkOp)) << st.error().text();
}

}  // namespace
}  // namespace kv::transport::ssh
