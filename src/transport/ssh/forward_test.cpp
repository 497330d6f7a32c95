// Tunnels of an SSH connection against a real sshd: local, remote and dynamic forwards carrying
// bytes both ways with a half-close, SOCKS refusals, curl as a SOCKS client, the originator check of
// remote forwards, and closing a tunnel or its connection leaving no listener and no thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../../../tests/e2e/local_peers.h"
#include "transport/open.h"
#include "transport/ssh/connection.h"
#include "transport/ssh/ssh_test_support.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A blocking TCP client socket, closed on destruction.
struct Sock {
  // -1 stands for no socket; dial returns it on failure and the destructor skips it.
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  // Leaves -1 behind so that one object closes the descriptor. Sockets are moved out of dial and
  // again whenever a vector of them grows.
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  bool sendAll(const std::string& data) const {
    std::size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would end the
      // whole test process. One send may take just part of the data, hence the offset.
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything until the peer ends its side, or what came before `limit`.
  std::string readAll(std::chrono::milliseconds limit = 30s) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, so the blocking recv
      // below is entered after poll has reported something to collect.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Returns fewer than n bytes when the peer ends or the limit passes, so callers compare the
  // result with what they expected.
  std::string readN(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // The cap leaves later bytes in the socket. A SOCKS reply and the data behind it can arrive
      // together, and the next read must still find that data.
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // True when the peer closed the connection within `limit`.
  bool endsWithin(std::chrono::milliseconds limit) const {
    // Data that arrives meanwhile is dropped, and a reset counts as an end just like an orderly
    // close. The 100 ms polls keep the deadline checked while the peer is silent.
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
};

// host:port → a connected socket, or fd -1. `source`: a local address to connect from.
Sock dial(const std::string& address, const std::string& source = "") {
  // The last colon is the port separator even for IPv6: "[::1]:80" gives the host "[::1]", and the
  // brackets come off below.
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const int port = std::stoi(address.substr(colon + 1));
  const bool v6 = host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  Sock s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
    return s;
  }
  if (!source.empty()) {
    // The source port stays 0, so the kernel picks one; just the address is fixed.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &b.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return Sock();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
  return s;
}

// A TCP server on 127.0.0.1. By default its connections read everything up to the client's
// half-close and then answer "<n bytes>:" followed by the bytes reversed, then close; kEcho sends
// back each chunk at once; kEndless sends without end; kDiscard reads and drops everything.
class Server {
 public:
  enum Kind { kReversed, kEcho, kEndless, kDiscard };
  explicit Server(Kind kind = kReversed) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    // The bind above used port 0, so the real port is read back here, before the thread starts.
    // The socket already listens by then, so a client may dial address() as soon as the
    // constructor returns.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ ends the endless senders, shutdown wakes the blocked accept, and
  // joining the accept thread means workers_ can no longer grow while it is walked. The descriptor
  // is closed last, so its number cannot be reused under a running accept. kEcho and kDiscard
  // workers sit in recv until their peer ends, so client connections have to end first or the join
  // waits.
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Counted before the worker starts, so a client that has received an answer can rely on
      // accepted() including its connection.
      ++accepted_;
      workers_.emplace_back([this, c] {
        Sock s(c);
        char buf[65536];
        switch (kind_) {
          case kEcho:
            for (;;) {
              const ssize_t n = ::recv(c, buf, sizeof buf, 0);
              if (n <= 0 || !s.sendAll(std::string(buf, static_cast<std::size_t>(n)))) return;
            }
          case kEndless: {
            const std::string chunk(sizeof buf, 'x');
            // stop_ is looked at between chunks; a send blocked on a full buffer returns when the
            // peer goes away.
            while (!stop_ && s.sendAll(chunk)) {
            }
            return;
          }
          case kDiscard:
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            return;
          case kReversed: {
            // The 60 s limit outlasts the 30 s of the reader in roundTrip, so a lost half-close
            // shows up there as a missing answer.
            std::string got = s.readAll(60s);
            // "abc" is answered with "3:cba". The first byte after the colon is the last one
            // received, so the reply cannot be formed early.
            std::string reply = std::to_string(got.size()) + ":" + std::string(got.rbegin(), got.rend());
            (void)s.sendAll(reply);
            return;
          }
        }
      });
    }
  }
  const Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread while the accept thread and the workers read it, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Repeatable pseudo-random bytes from a fixed start value, so a failure can be reproduced and
// misplaced or repeated blocks show up in a comparison. The start value must not be zero: the
// shifts and xors would then yield zeros for ever.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends `data`, half-closes, and checks the server's answer to it arrives whole afterwards.
void roundTrip(const std::string& address, const std::string& data) {
  Sock s = dial(address);
  ASSERT_GE(s.fd, 0) << address;
  // Sending has its own thread so that reading starts at once, even while megabytes are still
  // going out. The half-close has to follow the last byte, because the server answers after seeing
  // it.
  std::thread writer([&] {
    EXPECT_TRUE(s.sendAll(data));
    ::shutdown(s.fd, SHUT_WR);
  });
  const std::string got = s.readAll();
  // Must come before the assertions: a failing ASSERT returns from the function, and destroying a
  // thread that is still joinable terminates the process.
  writer.join();
  const std::string want = std::to_string(data.size()) + ":" + std::string(data.rbegin(), data.rend());
  // Sizes are compared first, and the contents as a plain bool, so that a mismatch does not print
  // megabytes of binary data.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the answer differs";
}

// A probe of a live listener makes a real connection for a moment, which the server behind it may
// count.
bool refused(const std::string& address) { return dial(address).fd < 0; }

// The SOCKS5 exchange of a client: greeting with `methods`, then optionally a request.
std::string socksReplyTo(Sock& s, const std::string& greeting, const std::string& request, std::size_t replyLen) {
  EXPECT_TRUE(s.sendAll(greeting));
  std::string methodReply = s.readN(2);
  // Stops here when the server picks another method than "no authentication" or the case has no
  // request; the caller then gets the two-byte method reply. The length 2 is spelled out because
  // the string contains a zero byte.
  if (methodReply != std::string("\x05\x00", 2) || request.empty()) return methodReply;
  EXPECT_TRUE(s.sendAll(request));
  return s.readN(replyLen);
}

// Lays out version 5, the command, a reserved zero, address type 1 for IPv4, the four address
// bytes and the port with its high byte first: 443 becomes 01 bb. The command is a parameter so
// that BIND and UDP ASSOCIATE can be sent as well.
std::string connectRequest(uint8_t cmd, const std::string& ip4, uint16_t port) {
  std::string r = {'\x05', static_cast<char>(cmd), '\x00', '\x01'};
  in_addr a{};
  ::inet_pton(AF_INET, ip4.c_str(), &a);
  r.append(reinterpret_cast<const char*>(&a), 4);
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

uint16_t portOf(const std::string& address) { return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))); }

// A local IPv4 address that is not a loopback one, if the machine has any.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop ends through its condition and not by a return, so the list is freed in one place.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Gives each test its own sshd, key and open connection, and checks afterwards that the thread
// count falls back to its level from before the connection. Tests must therefore let their own
// threads end before the body returns.
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SSH_AUTH_SOCK");
    // The key has to be authorised and the host line written before Open, whose configuration
    // points at both files. With SSH_AUTH_SOCK gone, keys of an agent on the machine cannot take
    // part.
    key_ = testpeer::makeKey(scratch_.dir(), "id");
    server_.authorize("root", key_ + ".pub");
    testpeer::writeFile(scratch_.path("known_hosts"), server_.knownHostsLine());
    // The process's timer thread starts with the first deadline and stays: not the tunnels'.
    Context::withTimeout(Context::background(), 1h).second();
    // Taken after the timer thread has started and before Open, so the connection's own threads
    // count as extra and must be gone in TearDown.
    baseline_ = threadCount();
    auto conn = Open(Context::background(), ask_.ask(), configFor(server_, "root", key_, scratch_.path("known_hosts")));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = *conn;
    // A borrowed pointer: conn_ owns the object, and ssh_ dangles once TearDown has reset it.
    ssh_ = dynamic_cast<SSHConnection*>(conn_.get());
    ASSERT_NE(ssh_, nullptr);
  }
  void TearDown() override {
    // conn_ is empty when SetUp failed before the assignment, as TearDown still runs then. A test
    // may also have closed the connection itself, so this result is ignored.
    if (conn_) (void)conn_->Close();
    conn_.reset();
    EXPECT_TRUE(threadsBackTo(baseline_)) << threadCount() << " threads, " << baseline_ << " before";
  }
  ForwardStart start(ForwardMode mode, const std::string& bind, const std::string& target = "") {
    auto ctx = Context::background();
    Result<ForwardStart> r = mode == ForwardMode::kLocal    ? ssh_->StartLocalForward(*ctx, bind, target)
                             : mode == ForwardMode::kRemote ? ssh_->StartRemoteForward(*ctx, bind, target)
                                                            : ssh_->StartDynamicForward(*ctx, bind);
    // On failure the test is marked failed and an empty ForwardStart comes back, which is why
    // callers assert on closer before they use the address.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : ForwardStart{};
  }

  Scratch scratch_;
  testpeer::Sshd server_;
  std::string key_;
  ScriptedAsk ask_;
  std::size_t baseline_ = 0;
  std::shared_ptr<Connection> conn_;
  SSHConnection* ssh_ = nullptr;
};

TEST_F(ForwardTest, LocalAndRemoteCarryBothWaysAfterAHalfClose) {
  Server sink;
  // Includes the connection and the sink's accept thread, so what has to disappear later is the
  // tunnel's threads and the sink's workers.
  const std::size_t withConnection = threadCount();
  for (auto mode : {ForwardMode::kLocal, ForwardMode::kRemote}) {
    SCOPED_TRACE(mode == ForwardMode::kLocal ? "local" : "remote");
    auto f = start(mode, "127.0.0.1:0", sink.address());
    ASSERT_TRUE(f.closer);
    EXPECT_NE(portOf(f.address), 0);
    EXPECT_EQ(f.address.rfind("127.0.0.1:", 0), 0u) << f.address;
    // Several at once, one empty and one of several megabytes, each answered after its half-close.
    std::vector<std::thread> clients;
    // The empty case must be answered "0:", which proves that a half-close with no data before it
    // still travels. The largest is 6 << 20 = 6291456 bytes.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100000}, std::size_t{6u << 20}}) {
      clients.emplace_back([addr = f.address, n] { roundTrip(addr, pattern(n)); });
    }
    // All the clients finish before the close, so a cut connection cannot be mistaken for a lost
    // byte.
    for (auto& c : clients) c.join();
    EXPECT_TRUE(f.closer->Close().ok());
    EXPECT_TRUE(f.closer->Close().ok()) << "a second close gives the first one's result";
    EXPECT_TRUE(refused(f.address)) << "the listener is gone: " << f.address;
    EXPECT_TRUE(threadsBackTo(withConnection)) << "the tunnel's tasks ended";
  }
}

// While one connection of the session streams as fast as it can, in either direction, another one
// keeps answering, and the stream is still running when the last echo is back. (A write flag that
// libssh leaves set, and answers held back until the whole session fell quiet, once kept echoes
// waiting for as long as the stream ran.)
TEST_F(ForwardTest, EchoAnswersWhileAnotherConnectionStreams) {
  Server echo(Server::kEcho), source(Server::kEndless), sink(Server::kDiscard);
  // Both tunnels run over the one connection of the fixture, so the echoes and the bulk stream
  // compete for the same session.
  auto toEcho = start(ForwardMode::kLocal, "127.0.0.1:0", echo.address());
  ASSERT_TRUE(toEcho.closer);
  for (const bool down : {true, false}) {
    SCOPED_TRACE(down ? "streaming down" : "streaming up");
    auto bulk = start(ForwardMode::kLocal, "127.0.0.1:0", down ? source.address() : sink.address());
    ASSERT_TRUE(bulk.closer);
    Sock stream = dial(bulk.address);
    ASSERT_GE(stream.fd, 0);
    std::atomic<uint64_t> moved{0};
    // Its destructor also runs when an ASSERT leaves the loop body early. It is declared after
    // stream and moved, so the thread is joined before the descriptor closes and the counter goes
    // away.
    struct Streamer {
      std::thread t;
      int fd;
      ~Streamer() {
        ::shutdown(fd, SHUT_RDWR);  // ends a blocked send or receive
        t.join();
      }
    } streamer{std::thread([&, fd = stream.fd] {
                 std::string buf(256u << 10, 'u');
                 for (;;) {
                   const ssize_t n =
                       down ? ::recv(fd, buf.data(), buf.size(), 0) : ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
                   if (n <= 0) return;
                   moved += static_cast<uint64_t>(n);
                 }
               }),
               stream.fd};
    // The stream is in full swing before the first echo.
    for (int i = 0; i < 3000 && moved < (64u << 20); ++i) std::this_thread::sleep_for(10ms);
    // 64 << 20 is 67108864 bytes. The wait above gives up after about 30 s (3000 sleeps of 10 ms),
    // so a stalled stream fails here instead of hanging.
    ASSERT_GE(moved, 64u << 20);
    Sock e = dial(toEcho.address);
    ASSERT_GE(e.fd, 0);
    for (int i = 0; i < 200; ++i) {
      const std::string msg = "round trip " + std::to_string(i);
      ASSERT_TRUE(e.sendAll(msg));
      // Each echo is awaited before the next is sent, so a single answer held back by the stream
      // fails at its own number.
      ASSERT_EQ(e.readN(msg.size(), 60s), msg) << "round trip " << i;
    }
    // Sampled after the last echo. Requiring another 8 MiB from this point rules out that the
    // echoes got through just because the stream had stopped.
    const uint64_t atLastEcho = moved;
    for (int i = 0; i < 3000 && moved < atLastEcho + (8u << 20); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(moved, atLastEcho + (8u << 20)) << "the stream still runs";
  }
}

// Two remote listeners on one port of the server, told apart by their addresses: each carries its
// connections to its own target, and stopping one leaves the other serving.
TEST_F(ForwardTest, RemoteListenersOnOnePortAreKeptApartByAddress) {
  // This needs its own sshd: "GatewayPorts clientspecified" lets the client choose the address to
  // listen on, which the two listeners depend on.
  testpeer::Sshd server({.extraConfig = "GatewayPorts clientspecified"});
  server.authorize("root", key_ + ".pub");
  testpeer::writeFile(scratch_.path("known_hosts2"), server.knownHostsLine());
  auto conn = Open(Context::background(), ask_.ask(), configFor(server, "root", key_, scratch_.path("known_hosts2")));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto* ssh = dynamic_cast<SSHConnection*>(conn->get());
  Server a(Server::kEcho), b(Server::kEcho);
  auto ctx = Context::background();
  auto first = ssh->StartRemoteForward(*ctx, "127.0.0.1:0", a.address());
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The server chooses the first port, and the second listener asks for the same number on
  // 127.0.0.2. A lookup by port alone would mix the two up.
  const std::string port = std::to_string(portOf(first->address));
  auto second = ssh->StartRemoteForward(*ctx, "127.0.0.2:" + port, b.address());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->address, "127.0.0.2:" + port);

  auto echoes = [](const std::string& address) {
    Sock s = dial(address);
    return s.fd >= 0 && s.sendAll("ping") && s.readN(4) == "ping";
  };
  ASSERT_TRUE(echoes("127.0.0.1:" + port));
  ASSERT_TRUE(echoes("127.0.0.2:" + port));
  // Both targets echo alike, so the answers do not tell where a connection went; the accept counts
  // do.
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 1);

  ASSERT_TRUE(first->closer->Close().ok());
  EXPECT_TRUE(refused("127.0.0.1:" + port));
  EXPECT_TRUE(echoes("127.0.0.2:" + port)) << "the other listener still serves";
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 2);
  (void)(*conn)->Close();
}

// Open connections cost descriptors, not threads: once set up, the loop carries them all.
TEST_F(ForwardTest, CarriedConnectionsHoldNoThreads) {
  const int port = testpeer::freePort();
  // The echo runs in a separate socat process because Server starts a thread per connection in
  // this process, which would spoil the thread count.
  testpeer::ServerGroup echo(
      {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:/bin/cat"},
      port);
  auto f = start(ForwardMode::kLocal, "127.0.0.1:0", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(f.closer);
  const std::size_t withTunnel = threadCount();
  std::vector<Sock> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(dial(f.address));
    ASSERT_GE(open.back().fd, 0);
    const std::string msg = "first " + std::to_string(i);
    ASSERT_TRUE(open.back().sendAll(msg));
    // Waiting for the echo proves that this connection is fully set up, so setup work still under
    // way cannot blur the count below.
    ASSERT_EQ(open.back().readN(msg.size()), msg);
  }
  EXPECT_TRUE(threadsBackTo(withTunnel)) << threadCount() << " threads with 64 connections, " << withTunnel
                                         << " before";
  // A second message on each connection shows that they are still carried after the count has
  // settled.
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::string msg = "again " + std::to_string(i);
    ASSERT_TRUE(open[i].sendAll(msg));
    EXPECT_EQ(open[i].readN(msg.size()), msg);
  }
  EXPECT_TRUE(f.closer->Close().ok());
  // The clients still hold their sockets open, so the end can come from the tunnel's side alone.
  for (auto& s : open) EXPECT_TRUE(s.endsWithin(10s)) << "closing the tunnel ends its connections";
}

TEST_F(ForwardTest, UnconfirmedRemoteCancellationIsKept) {
  Server sink;
  auto f = start(ForwardMode::kRemote, "127.0.0.1:0", sink.address());
  ASSERT_TRUE(f.closer);
  const std::vector<long> frozen = server_.sessionTree();
  ASSERT_FALSE(frozen.empty());
  // Stopped processes cannot answer the cancellation request, while the TCP connection itself
  // stays up. Close then has to return without a confirmation.
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  const Status first = f.closer->Close();
  // Resumed before the assertions, since a failing ASSERT returns and would leave the processes
  // stopped.
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGCONT);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(),
            "remote forwarding cancellation not confirmed; close the SSH session to release the server listener");
  // The server is running again and could confirm now, yet the second close must repeat the first
  // result.
  const Status again = f.closer->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), first.error().text()) << "the one close's result is kept";
}

TEST_F(ForwardTest, IPv6LoopbackListener) {
  Server sink;
  auto f = start(ForwardMode::kLocal, "[::1]:0", sink.address());
  ASSERT_TRUE(f.closer);
  EXPECT_EQ(f.address.rfind("[::1]:", 0), 0u) << f.address;
  roundTrip(f.address, pattern(4096));
  EXPECT_TRUE(f.closer->Close().ok());
}

TEST_F(ForwardTest, DynamicForwardNegotiatesAndRefuses) {
  Server echo(Server::kEcho);
  auto f = start(ForwardMode::kDynamic, "localhost:0");
  ASSERT_TRUE(f.closer);
  EXPECT_EQ(f.address.rfind("127.0.0.1:", 0), 0u) << f.address;
  // Version 5, one method offered, method 0 for no authentication.
  const std::string noAuth("\x05\x01\x00", 3);
  {
    Sock s = dial(f.address);
    // The ten bytes are version, status 0 for success, a reserved zero, address type 1, and an
    // IPv4 address and port that are all zero. The two-byte method reply was consumed before them.
    const std::string reply = socksReplyTo(s, noAuth, connectRequest(1, "127.0.0.1", portOf(echo.address())), 10);
    ASSERT_EQ(reply, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    ASSERT_TRUE(s.sendAll("ping through socks"));
    EXPECT_EQ(s.readN(18), "ping through socks");
  }
  struct Case {
    const char* name;
    std::string greeting;
    std::string request;
    std::string reply;
  };
  // Status ff means that no offered method is acceptable and comes in the two-byte method reply,
  // so that row has no request. In the ten-byte replies, 7 is "command not supported" and 5 is
  // "connection refused"; the latter relies on nothing listening on port 1 of this machine.
  const std::vector<Case> cases = {
      {"user/password only", std::string("\x05\x01\x02", 3), "", std::string("\x05\xff", 2)},
      {"BIND", noAuth, connectRequest(2, "127.0.0.1", 80), std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)},
      {"UDP ASSOCIATE", noAuth, connectRequest(3, "127.0.0.1", 80), std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)},
      {"unreachable target", noAuth, connectRequest(1, "127.0.0.1", 1), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s = dial(f.address);
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(socksReplyTo(s, c.greeting, c.request, 10), c.reply);
    EXPECT_TRUE(s.endsWithin(20s)) << "the client is disconnected";
  }
  // The tunnel keeps serving after refusals.
  Sock again = dial(f.address);
  EXPECT_EQ(socksReplyTo(again, noAuth, connectRequest(1, "127.0.0.1", portOf(echo.address())), 10).substr(0, 2),
            std::string("\x05\x00", 2));
  EXPECT_TRUE(f.closer->Close().ok());
}

TEST_F(ForwardTest, CurlThroughTheDynamicForward) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  // A one-shot HTTP responder.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound and listening before curl is started, so its connection finds the port open even if the
  // responder thread has not reached accept yet.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int httpPort = ntohs(a.sin_port);
  const std::string body = pattern(300000);
  std::thread responder([&] {
    Sock c(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    std::string req;
    // Reads one byte at a time up to the blank line that ends the request headers. An empty read
    // means that curl left or was silent for 10 s, and the thread ends without an answer.
    while (req.find("\r\n\r\n") == std::string::npos) {
      std::string more = c.readN(1, 10s);
      if (more.empty()) return;
      req += more;
    }
    (void)c.sendAll("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto f = start(ForwardMode::kDynamic, "127.0.0.1:0");
  const std::string out = scratch_.path("body");
  // --socks5-hostname makes curl pass the name "localhost" to the proxy instead of resolving it,
  // so this covers requests by name, while connectRequest covers IPv4 addresses.
  const std::string cmd = "curl -s --max-time 30 --socks5-hostname " + f.address + " -o " + out +
                          " http://localhost:" + std::to_string(httpPort) + "/";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The thread borrows lfd and body, so it has to end before the descriptor is closed.
  responder.join();
  ::close(lfd);
  EXPECT_TRUE(testpeer::readFile(out) == body) << "curl received other bytes";
  EXPECT_TRUE(f.closer->Close().ok());
}

TEST_F(ForwardTest, SilentSocksClientIsDroppedButAConnectedOneStays) {
  Server echo(Server::kEcho);
  auto f = start(ForwardMode::kDynamic, "127.0.0.1:0");
  // This client completes its handshake first and then idles through the whole wait for the silent
  // one, so it outlives the 15 s limit by the time it speaks again.
  Sock connected = dial(f.address);
  ASSERT_EQ(socksReplyTo(connected, std::string("\x05\x01\x00", 3),
                         connectRequest(1, "127.0.0.1", portOf(echo.address())), 10)
                .substr(0, 2),
            std::string("\x05\x00", 2));
  Sock silent = dial(f.address);
  ASSERT_GE(silent.fd, 0);
  // 25 s leaves room above the 15 s limit for a slow machine.
  EXPECT_TRUE(silent.endsWithin(25s)) << "a client that never greets is dropped after 15 s";
  ASSERT_TRUE(connected.sendAll("still here"));
  EXPECT_EQ(connected.readN(10), "still here") << "no deadline once connected";
  EXPECT_TRUE(f.closer->Close().ok());
}

TEST_F(ForwardTest, RemoteForwardRefusesOriginatorsOffLoopback) {
  const std::string source = nonLoopbackAddress();
  if (source.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  Server sink;
  auto f = start(ForwardMode::kRemote, "127.0.0.1:0", sink.address());
  ASSERT_TRUE(f.closer);
  // Binding to the outside address makes the server report that address as the originator,
  // although the listener itself is on loopback.
  Sock outside = dial(f.address, source);
  // The connect succeeds because sshd accepts it before this side judges the originator; the
  // refusal shows as the close awaited below.
  ASSERT_GE(outside.fd, 0) << "connect from " << source;
  (void)outside.sendAll("must not arrive");
  EXPECT_TRUE(outside.endsWithin(20s));
  // Read after the refused client has seen its end. The round trip that follows must raise the
  // count to exactly 1, which shows that loopback originators still pass.
  EXPECT_EQ(sink.accepted(), 0);
  roundTrip(f.address, "from loopback");
  EXPECT_EQ(sink.accepted(), 1);
  EXPECT_TRUE(f.closer->Close().ok());
}

TEST_F(ForwardTest, ClosingTheConnectionClosesEveryTunnel) {
  Server sink;
  auto local = start(ForwardMode::kLocal, "127.0.0.1:0", sink.address());
  auto remote = start(ForwardMode::kRemote, "127.0.0.1:0", sink.address());
  auto dynamic = start(ForwardMode::kDynamic, "127.0.0.1:0");
  // A connection in the middle of its copy when the end comes.
  Sock open = dial(local.address);
  // Without a half-close the sink keeps waiting for more, so this connection is still unfinished
  // when the close arrives.
  ASSERT_TRUE(open.sendAll("half a request"));
  ASSERT_TRUE(conn_->Close().ok());
  for (const auto& a : {local.address, remote.address, dynamic.address}) EXPECT_TRUE(refused(a)) << a;
  EXPECT_TRUE(open.endsWithin(10s));
  // The tunnels closed with their connection; their own close still answers.
  EXPECT_TRUE(local.closer->Close().ok());
  // A start on the closed connection must be refused with the connection's error, even though both
  // addresses are valid.
  auto ctx = Context::background();
  auto late = ssh_->StartLocalForward(*ctx, "127.0.0.1:0", sink.address());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "use of closed network connection");
}

// Reaches the target without a local listener: the channel is handed over as a stream. The
// greeting is plain data to the echo server, and it comes back unchanged.
TEST_F(ForwardTest, DesktopChannelReachesItsTarget) {
  Server echo(Server::kEcho);
  auto ctx = Context::background();
  auto stream = ssh_->DesktopChannel(*ctx, echo.address());
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  const std::string hello = "RFB 003.008\n";
  ASSERT_TRUE((*stream)->write(std::span<const char>(hello.data(), hello.size())).ok());
  std::string got;
  char buf[64];
  while (got.size() < hello.size()) {
    auto n = (*stream)->read(std::span<char>(buf, sizeof buf));
    // A read may deliver part of the line, so the loop collects until all 12 bytes are there. Zero
    // bytes count as failure, as the loop would otherwise spin.
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, hello);
  (*stream)->close();
  // Port 0 is refused with the same message that validateTarget gives for forwards.
  auto bad = ssh_->DesktopChannel(*ctx, "127.0.0.1:0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid forwarding target port");
}

TEST_F(ForwardTest, StartRefusals) {
  auto ctx = Context::background();
  struct Case {
    ForwardMode mode;
    std::string bind, target, error;
  };
  const std::vector<Case> cases = {
      {ForwardMode::kLocal, "0.0.0.0:0", "127.0.0.1:22", "forwarding must listen on a loopback address"},
      {ForwardMode::kRemote, "example.com:0", "127.0.0.1:22", "forwarding must listen on a loopback address"},
      {ForwardMode::kDynamic, "127.0.0.1:65536", "", "invalid forwarding listener port"},
      {ForwardMode::kLocal, "127.0.0.1:0", "127.0.0.1:0", "invalid forwarding target port"},
      {ForwardMode::kRemote, "127.0.0.1:0", "bad host:80", "invalid forwarding target address"},
  };
  // Calls the connection directly because the fixture's start() marks the test as failed when a
  // forward is refused.
  for (const auto& c : cases) {
    Result<ForwardStart> r = c.mode == ForwardMode::kLocal    ? ssh_->StartLocalForward(*ctx, c.bind, c.target)
                             : c.mode == ForwardMode::kRemote ? ssh_->StartRemoteForward(*ctx, c.bind, c.target)
                                                              : ssh_->StartDynamicForward(*ctx, c.bind);
    ASSERT_FALSE(r.ok()) << c.bind << " " << c.target;
    EXPECT_EQ(r.error().text(), c.error) << c.bind << " " << c.target;
  }
  // The server cannot listen on a port that is taken.
  Server taken;
  // The sshd runs on this machine, so the port held by taken is in use for it as well. The refusal
  // comes from the server, after the address checks have passed.
  auto r = ssh_->StartRemoteForward(*ctx, taken.address(), "127.0.0.1:22");
  ASSERT_FALSE(r.ok()) << "the server cannot listen on a port in use";
  EXPECT_EQ(r.error().text(), "Global request tcpip-forward failed");
  // The context is cancelled before the call, so the start must report the cancellation although
  // its addresses are valid.
  auto cancelled = Context::withCancel(Context::background());
  cancelled.second();
  auto c = ssh_->StartLocalForward(*cancelled.first, "127.0.0.1:0", "127.0.0.1:22");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(kCanceled));
}

}  // namespace
}  // namespace kv::transport::ssh
