// sshAddress and the route checks openSSH makes before any network activity.
#include "transport/ssh/address.h"

#include <gtest/gtest.h>

#include "transport/ssh/connection.h"
#include "transport/ssh/ssh_test_support.h"

namespace kv::transport::ssh {
namespace {

// Checks sshAddress through a table of hosts, users and ports, and openSSH through the errors it
// gives for bad routes. The table needs no network. The route test points its good hops and its
// target at a loopback listener, then looks into that listener's queue to learn whether anything
// was dialled. In both, the error text tells which check refused the input.
TEST(SSHAddress, Table) {
  // Two hosts are split before the letter b because a hex escape takes every hex digit that
  // follows, and b is one; written in one piece, the escape would swallow it.
  const struct {
    std::string host;
    std::string user;
    int64_t port;
    std::string want;  // the address, or the error text
  } cases[] = {
      {"[::1]", "u", 0, "[::1]:22"},
      {"::1", "u", 2222, "[::1]:2222"},
      {"fe80::1%eth0", "u", 0, "[fe80::1%eth0]:22"},
      {"BuildHost", "u", 0, "buildhost:22"},
      {"  host.example \t", "u", 65535, "host.example:65535"},
      {"192.0.2.7", "u", 1, "192.0.2.7:1"},
      {"server:2222", "u", 0, "invalid SSH host (provide the port separately)"},
      {"[server]:22", "u", 0, "invalid SSH host"},
      {"", "u", 0, "invalid SSH host"},
      {"   ", "u", 0, "invalid SSH host"},
      {"[]", "u", 0, "invalid SSH host"},
      {"a b", "u", 0, "invalid SSH host"},
      {"a\xC2\xA0"
       "b",
       "u", 0, "invalid SSH host"},  // no-break space
      {"a\x01"
       "b",
       "u", 0, "invalid SSH host"},
      {"h*st", "u", 0, "invalid SSH host"},
      {"a,b", "u", 0, "invalid SSH host"},
      {"a/b", "u", 0, "invalid SSH host"},
      {"a\\b", "u", 0, "invalid SSH host"},
      {"host", "", 0, "SSH user is required"},
      {"host", "u\n", 0, "SSH user is required"},
      {"host", "u", 65536, "invalid SSH port"},
      {"host", "u", -1, "invalid SSH port"},
      {"bad host", "", -1, "invalid SSH host"},  // the host is checked first
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = c.host;
    cfg.user = c.user;
    cfg.port = c.port;
    auto ep = sshAddress(cfg);
    // Folding address and error into one string makes a row that wrongly passes or fails show what
    // it gave instead.
    EXPECT_EQ(ep.ok() ? ep->text : ep.error().text(), c.want) << "host " << c.host;
  }
  // The table compares only the text, so the host and port fields are checked here.
  Config zone;
  zone.host = "fe80::1%eth0";
  zone.user = "u";
  auto ep = sshAddress(zone);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->host, "fe80::1%eth0");  // dialled with its zone, without brackets
  EXPECT_EQ(ep->port, 22);
}

// A listener that must never see a connection: the refusals below happen before any dial.
class Untouched {
 public:
  Untouched() : port_(testpeer::freePort()) {
    // Non-blocking, so that accept in dialled returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listening, the kernel completes TCP connections by itself and queues them, so a dial is
    // recorded even though no thread is accepting.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Untouched() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Takes at most one connection off the queue, so a true answer uses up what it found and a
  // second call may say false.
  bool dialled() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(OpenSSH, RouteChecksComeBeforeTheNetwork) {
  Untouched listener;
  ASSERT_TRUE(listener.ok());
  // Uses the listener's own port, so a route that got past the checks would leave a trace there.
  const JumpHost good{"127.0.0.1", "u", "", listener.port()};
  const auto config = [&](std::vector<JumpHost> jumps) {
    Config c;
    c.kind = "ssh";
    c.host = "127.0.0.1";
    c.user = "u";
    c.port = listener.port();
    // No such file is needed: a non-empty path is enough to get past the check that noTrust fails.
    c.knownHostsPath = "/nonexistent/known_hosts";
    c.jumpHosts = std::move(jumps);
    return c;
  };
  Config noTrust = config({});
  noTrust.knownHostsPath = "";
  Config badTarget = config({good});
  badTarget.user = "";
  // Endpoints count from 1 with the jump hosts first and the target last, so a bad target behind
  // one jump is endpoint 2.
  const struct {
    std::string name;
    Config config;
    std::string want;
  } cases[] = {
      {"no trust file", noTrust, "known_hosts file path is required"},
      {"nine jump hosts", config(std::vector<JumpHost>(9, good)), "SSH route supports up to eight jump hosts"},
      {"third jump host", config({good, good, {"a b", "u", "", 22}}), "invalid SSH route endpoint 3: invalid SSH host"},
      {"jump host port", config({{"h", "u", "", 70000}}), "invalid SSH route endpoint 1: invalid SSH port"},
      {"target after one jump", badTarget, "invalid SSH route endpoint 2: SSH user is required"},
  };
  for (const auto& c : cases) {
    auto conn = openSSH(Context::background(), Ask(), c.config);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), c.want) << c.name;
    // Asked after each case, so a dial is blamed on the route that caused it.
    EXPECT_FALSE(listener.dialled()) << c.name;
  }

  // Eight are accepted: the route is dialled (and fails at the handshake with our silent listener).
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(1));
  // The listener never sends anything, so the one-second deadline keeps this call from waiting on
  // it for long.
  auto eight = openSSH(ctx, Ask(), config(std::vector<JumpHost>(8, good)));
  cancel();
  ASSERT_FALSE(eight.ok());
  // Only the refusal by count is ruled out, since how the attempt fails is not the point here.
  EXPECT_NE(eight.error().text(), "SSH route supports up to eight jump hosts");
  // Also proves that the listener can notice a dial, without which the checks for false above
  // would mean nothing.
  EXPECT_TRUE(listener.dialled());
}

}  // namespace
}  // namespace kv::transport::ssh
