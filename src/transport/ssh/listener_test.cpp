// The local TCP listener of forwarded ports: real loopback sockets, blocked accepts woken by close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "transport/errors.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh::net {
namespace {

using namespace std::chrono_literals;

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

Result<Dialed> dial(const std::string& ip, uint16_t port) {
  auto ctx = Context::background();
  return dialTCP(*ctx, ip, port, 5s);
}

TEST(Listener, AcceptsOnLoopback) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto l = Listener::listen(ip, 0);
    ASSERT_TRUE(l.ok()) << l.error().text();
    const std::string address = (*l)->address();
    const std::string prefix = ip == "::1" ? "[::1]:" : "127.0.0.1:";
    ASSERT_TRUE(address.starts_with(prefix)) << address;
    ASSERT_NE(portOf(address), 0);

    auto client = dial(ip, portOf(address));
    ASSERT_TRUE(client.ok()) << client.error().text();
    EXPECT_EQ(client->remote, address);
    auto conn = (*l)->accept();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(conn->peer, localAddress(client->fd.get()));

    const int flags = ::fcntl(conn->fd.get(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(conn->fd.get(), F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(conn->fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    // The accepted socket carries bytes both ways.
    const char ping[] = "ping";
    ASSERT_TRUE(writeAll(client->fd.get(), ping, 4, Clock::now() + 5s).ok());
    char got[4];
    auto ctx = Context::background();
    ASSERT_TRUE(readExact(*ctx, conn->fd.get(), got, 4, Clock::now() + 5s).ok());
    EXPECT_EQ(std::string(got, 4), "ping");
  }
}

TEST(Listener, ListenErrors) {
  auto first = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const uint16_t port = portOf((*first)->address());
  auto second = Listener::listen("127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_TRUE(second.error().is(kNetworkOp));

  auto bad = Listener::listen("nonsense", 80);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "listen tcp nonsense:80: invalid IP address");
  auto v6 = Listener::listen("fe80::zz", 80);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().text(), "listen tcp [fe80::zz]:80: invalid IP address");
}

TEST(Listener, CloseWakesEveryBlockedAccept) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  Listener& listener = **l;
  const uint16_t port = portOf(listener.address());
  std::vector<std::future<Result<Accepted>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return listener.accept(); }));
  std::this_thread::sleep_for(50ms);  // let them block; correctness does not depend on it
  listener.close();
  listener.close();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kNetClosed)) << r.error().text();
    EXPECT_EQ(r.error().text(), "use of closed network connection");
  }
  auto after = listener.accept();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(kNetClosed));
  // Once no accept is inside, the port is released even though the object still lives.
  auto again = Listener::listen("127.0.0.1", port);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST(Listener, CloseBeforeAcceptIgnoresQueuedConnection) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto client = dial("127.0.0.1", portOf((*l)->address()));
  ASSERT_TRUE(client.ok()) << client.error().text();
  (*l)->close();
  auto r = (*l)->accept();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kNetClosed));
}

// Runs accept() on a thread of its own. Plain threads and atomics only: while descriptors are
// exhausted nothing here may need one (sanitizer run-times open pipes for some checks).
class AcceptThread {
 public:
  // The thread is made at once but calls accept() only after start().
  explicit AcceptThread(Listener& l)
      : thread_([this, &l] {
          running_ = true;
          while (!go_) std::this_thread::sleep_for(1ms);
          result_.emplace(l.accept());
          done_ = true;
          // Ends only when joined, after descriptors are back: ending is checked too.
          while (!finish_) std::this_thread::sleep_for(1ms);
        }) {
    // Running before the test takes descriptors away: the sanitizers' type check of a starting
    // thread needs one.
    while (!running_) std::this_thread::sleep_for(1ms);
  }
  void start() { go_ = true; }
  ~AcceptThread() {
    go_ = true;
    finish_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to `limit` for accept() to return.
  bool waitDone(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; !done_ && waited < limit; waited += 10ms) std::this_thread::sleep_for(10ms);
    return done_;
  }
  Result<Accepted>& result() {
    finish_ = true;
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> go_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> finish_{false};
  std::optional<Result<Accepted>> result_;
  std::thread thread_;
};

// Lowers the soft descriptor limit to the lowest free descriptor, so no new one can be made.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    const int lowest = ::dup(0);
    ok_ = ok_ && lowest >= 0;
    if (!ok_) return;
    ::close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { restore(); }
  bool ok() const { return ok_; }
  void restore() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// With no descriptor left, accept waits and tries again instead of failing the listener; once
// descriptors are available the queued connection comes through.
TEST(Listener, WaitsOutDescriptorShortage) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto client = dial("127.0.0.1", portOf((*l)->address()));
  ASSERT_TRUE(client.ok()) << client.error().text();

  AcceptThread pending(**l);
  bool stillWaiting = false;
  int probe = 0, probeErr = 0;
  {
    NoFreeDescriptors limit;
    ASSERT_TRUE(limit.ok());
    probe = ::dup(0);
    probeErr = errno;
    if (probe >= 0) ::close(probe);
    pending.start();
    stillWaiting = !pending.waitDone(300ms);
  }
  ASSERT_LT(probe, 0);
  ASSERT_EQ(probeErr, EMFILE);
  EXPECT_TRUE(stillWaiting);

  ASSERT_TRUE(pending.waitDone(10s));
  auto& r = pending.result();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->peer, localAddress(client->fd.get()));
}

TEST(Listener, CloseDuringDescriptorShortage) {
  auto l = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto client = dial("127.0.0.1", portOf((*l)->address()));
  ASSERT_TRUE(client.ok()) << client.error().text();

  // The undefined-behaviour checker needs a descriptor (a pipe) the first time it checks a type:
  // take the path once while descriptors are there, so that it has seen the types by then.
  {
    auto warm = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(warm.ok());
    (*warm)->close();
    ASSERT_FALSE((*warm)->accept().ok());
  }
  AcceptThread pending(**l);
  bool woke = false;
  {
    NoFreeDescriptors limit;
    ASSERT_TRUE(limit.ok());
    pending.start();
    std::this_thread::sleep_for(50ms);
    (*l)->close();
    woke = pending.waitDone(10s);
  }
  ASSERT_TRUE(woke);
  auto& r = pending.result();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kNetClosed)) << r.error().text();
}

}  // namespace
}  // namespace kv::transport::ssh::net
