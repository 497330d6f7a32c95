// Tunnels through the real core against a real sshd: "tunnel.start" replies and refusals, data
// through local, remote and dynamic tunnels, stops (two at once), and a session's end closing its
// tunnels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "ssh_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

// The session id this suite works with: RootSshSession is built with it, start() puts it in its
// "tunnel.start" requests and nextEvent() reads that session's events. The stop with a wrong
// session works because "44444444-..." is a different id.
const std::string kID = "33333333-4444-4555-8666-777777777777";

// Fixes the session to kID, so a test names just the event it waits for; without a limit the wait
// ends after 30 seconds with nullopt.
std::optional<Message> nextEvent(Core& core, const std::string& event, std::chrono::milliseconds limit = 30s) {
  return core.nextEvent(kID, event, limit);
}

int dial(const std::string& address) {
  const auto colon = address.rfind(':');
  const int port = std::stoi(address.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text`, half-closes, and returns everything the other side sends until it closes.
std::string exchange(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a peer that has already closed into a failed expectation; without it
  // SIGPIPE would end the whole test process. The half-close that follows has to travel through
  // the tunnel, because Answerer replies only after it has read the end of the input.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is limited to 20 seconds, so a tunnel that never passes the close on makes the
    // caller's comparison fail on partial text instead of hanging the test.
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A server on 127.0.0.1 answering each connection, after the client's half-close, with "got:" and
// what it read.
class Answerer {
 public:
  Answerer() {
    // The listener must exist before the thread starts: the thread reads fd_, and address() reads
    // port_, without a lock.
    fd_ = testpeer::listenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        // One connection is served at a time, so a client that does not half-close holds up those
        // behind it.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The thread's way out: accept4 fails once the destructor has shut the listener down.
        if (c < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        const std::string reply = "got:" + got;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the blocked accept4, the join waits for the thread to
  // leave, and the descriptor is closed last, so its number cannot be reused while the thread may
  // still accept on it.
  ~Answerer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class TunnelsE2E : public RootSshSession {
 protected:
  TunnelsE2E() : RootSshSession(kID) {}

  // Sends "tunnel.start" for kID and waits for its reply, which may be an error event. `fields`
  // goes right after the session member, so it must be empty or begin with a comma. A test that
  // has to act while the start is pending sends the request itself, as
  // StartUnderWayWhenTheSessionCloses does.
  std::optional<Message> start(Core& core, const std::string& id, const std::string& fields) {
    EXPECT_TRUE(core.request(id, "tunnel.start", ",\"session\":\"" + kID + "\"" + fields));
    return core.reply(id);
  }
};

TEST_F(TunnelsE2E, StartRepliesAndRefusals) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh"));
  Answerer answerer;

  // An empty request: a local tunnel on 127.0.0.1 with a port the system chose.
  auto plain = start(core, "t0", ",\"target\":\"" + answerer.address() + "\"");
  ASSERT_TRUE(plain && plain->str("event") == "result") << (plain ? plain->text : "no reply");
  EXPECT_EQ(plain->str("direction"), "local");
  EXPECT_EQ(plain->str("tunnelID").size(), 36u);
  const std::string address = plain->str("address");
  // rfind with position 0 is a prefix test: it gives 0 when the address starts with this text and
  // npos otherwise.
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  // The reply must carry the port really bound and not the 0 of the default, since clients have
  // nothing else to dial.
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_EQ(exchange(dial(address), "hello"), "got:hello");

  // The brackets of an IPv6 bind must come back in the reply. This address is compared as text and
  // not dialled, because dial() opens IPv4 sockets.
  auto v6 = start(core, "t1", ",\"bind\":\"[::1]:0\",\"target\":\"" + answerer.address() + "\"");
  ASSERT_TRUE(v6 && v6->str("event") == "result") << (v6 ? v6->text : "no reply");
  EXPECT_EQ(v6->str("address").rfind("[::1]:", 0), 0u) << v6->str("address");

  // A port known beforehand lets the whole address be compared: the port asked for is kept, while
  // the name in capitals comes back as 127.0.0.1.
  const int free = testpeer::freePort();
  auto upper = start(core, "t2",
                     ",\"bind\":\"LOCALHOST:" + std::to_string(free) + "\",\"target\":\"" + answerer.address() + "\"");
  ASSERT_TRUE(upper && upper->str("event") == "result") << (upper ? upper->text : "no reply");
  EXPECT_EQ(upper->str("address"), "127.0.0.1:" + std::to_string(free));

  // A target sent with a dynamic tunnel is no reason for a refusal.
  auto dynamic = start(core, "t3", ",\"direction\":\"dynamic\",\"target\":\"ignored:1\"");
  ASSERT_TRUE(dynamic && dynamic->str("event") == "result") << (dynamic ? dynamic->text : "no reply");
  EXPECT_EQ(dynamic->str("direction"), "dynamic");

  struct Case {
    std::string fields, error;
  };
  // The error texts are compared exactly. 65536 is one past the highest port, and port 0 is
  // refused for a target although a listener may have it. The doubled backslash in "bad\\thost"
  // sends the JSON escape \t, so the host holds a tab once decoded.
  const std::vector<Case> cases = {
      {",\"bind\":\"0.0.0.0:8080\",\"target\":\"127.0.0.1:80\"", "forwarding must listen on a loopback address"},
      {",\"bind\":\"example.com:8080\",\"target\":\"127.0.0.1:80\"", "forwarding must listen on a loopback address"},
      {",\"bind\":\"127.0.0.1:65536\",\"target\":\"127.0.0.1:80\"", "invalid forwarding listener port"},
      {",\"target\":\"127.0.0.1:0\"", "invalid forwarding target port"},
      {",\"target\":\"bad host:80\"", "invalid forwarding target address"},
      {",\"target\":\"bad\\thost:80\",\"direction\":\"remote\"", "invalid forwarding target address"},
      {",\"direction\":\"tcp\",\"target\":\"127.0.0.1:80\"", "tipo de túnel desconhecido"},
  };
  for (const auto& c : cases) {
    auto r = start(core, "bad", c.fields);
    ASSERT_TRUE(r) << c.fields;
    EXPECT_EQ(r->str("event"), "error") << c.fields;
    EXPECT_EQ(r->str("message"), c.error) << c.fields;
  }

  // Stops: a wrong session is refused and the tunnel stays; then it stops; a second stop is refused.
  const std::string tunnel = plain->str("tunnelID");
  ASSERT_TRUE(core.request("s0", "tunnel.stop",
                           ",\"tunnelID\":\"" + tunnel + "\",\"session\":\"44444444-4444-4444-8444-444444444444\""));
  EXPECT_EQ(core.reply("s0")->str("message"), "túnel inexistente ou encerrado");
  // Traffic still passes, which shows that the refused stop left the tunnel alone.
  EXPECT_EQ(exchange(dial(address), "still"), "got:still");
  ASSERT_TRUE(core.request("s1", "tunnel.stop", ",\"tunnelID\":\"" + tunnel + "\""));
  auto stopped = core.reply("s1");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->str("event"), "result") << stopped->text;
  EXPECT_EQ(dial(address), -1) << "the listener is gone";
  ASSERT_TRUE(core.request("s2", "tunnel.stop", ",\"tunnelID\":\"" + tunnel + "\""));
  EXPECT_EQ(core.reply("s2")->str("message"), "túnel inexistente ou encerrado");

  // The tunnels t1, t2 and t3 and the session are still open here; closing the input must be
  // enough for the core to exit with 0 and a silent stderr.
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST_F(TunnelsE2E, TwoStopsAtOnceAndTheSessionsEnd) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh"));
  Answerer answerer;
  auto remote = start(core, "r", ",\"direction\":\"remote\",\"target\":\"" + answerer.address() + "\"");
  ASSERT_TRUE(remote && remote->str("event") == "result") << (remote ? remote->text : "no reply");
  EXPECT_EQ(remote->str("direction"), "remote");
  // The server listens on this same machine, so the address it reports can be dialled from the
  // test.
  EXPECT_EQ(exchange(dial(remote->str("address")), "back"), "got:back");

  const std::string id = remote->str("tunnelID");
  ASSERT_TRUE(core.request("x1", "tunnel.stop", ",\"tunnelID\":\"" + id + "\""));
  // Sent before the reply to x1 is read, so both stops are in the core's hands together. One names
  // the session and the other does not; both forms are valid.
  ASSERT_TRUE(core.request("x2", "tunnel.stop", ",\"tunnelID\":\"" + id + "\",\"session\":\"" + kID + "\""));
  auto a = core.reply("x1");
  auto b = core.reply("x2");
  ASSERT_TRUE(a && b);
  std::vector<std::string> outcomes = {a->str("event") + ":" + a->str("message"),
                                       b->str("event") + ":" + b->str("message")};
  // Either stop may win, so the outcomes are sorted before the comparison. The winner's reply has
  // no message and becomes "result:", which sorts after "error:...".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"error:túnel inexistente ou encerrado", "result:"}));
  EXPECT_EQ(dial(remote->str("address")), -1) << "the server stopped listening";

  // The session's end closes what is left.
  auto local = start(core, "l", ",\"target\":\"" + answerer.address() + "\"");
  auto dynamic = start(core, "d", ",\"direction\":\"dynamic\"");
  ASSERT_TRUE(local && dynamic);
  ASSERT_EQ(local->str("event"), "result");
  ASSERT_EQ(dynamic->str("event"), "result");
  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  auto closed = core.reply("c");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->str("event"), "result") << closed->text;
  // Right after the close, before the session has finished ending, its tunnels are already gone.
  ASSERT_TRUE(core.request("y", "tunnel.stop", ",\"tunnelID\":\"" + dynamic->str("tunnelID") + "\""));
  EXPECT_EQ(core.reply("y")->str("message"), "túnel inexistente ou encerrado");
  // The final state is awaited before the dials below, so they test listeners of a session that
  // has fully ended.
  auto final = nextEvent(core, "state");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed");
  EXPECT_EQ(dial(local->str("address")), -1);
  EXPECT_EQ(dial(dynamic->str("address")), -1);
  ASSERT_TRUE(core.request("z", "tunnel.stop", ",\"tunnelID\":\"" + local->str("tunnelID") + "\""));
  EXPECT_EQ(core.reply("z")->str("message"), "túnel inexistente ou encerrado");
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

// A remote tunnel still waiting for the server when its session is closed: the reply is the
// session's end, also once the server, thawed after the close's reply, grants the forward.
TEST_F(TunnelsE2E, StartUnderWayWhenTheSessionCloses) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh"));
  Answerer answerer;
  // The list is kept because the same processes have to be thawed later.
  const std::vector<long> frozen = server_.sessionTree();
  ASSERT_FALSE(frozen.empty());
  // A stopped sshd cannot answer the forward request, which keeps "tunnel.start" pending while the
  // close goes in.
  for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  ASSERT_TRUE(core.request("r", "tunnel.start",
                           ",\"session\":\"" + kID + "\",\"direction\":\"remote\",\"target\":\"" + answerer.address() + "\""));
  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  auto closed = core.reply("c");
  // Thawed before the first assertion on `closed`: a failing ASSERT returns from the test and
  // would leave the server's processes stopped.
  testpeer::Sshd::thaw(frozen);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->str("event"), "result") << closed->text;
  auto started = core.reply("r", 30s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->str("message"), "sessão encerrada") << started->text;
  auto final = nextEvent(core, "state");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed");
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST_F(TunnelsE2E, SFTPSessionsHaveNoTunnels) {
  Core core;
  ASSERT_TRUE(openAndTrust(core, "sftp"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local", "encaminhamento local não disponível nesta sessão"},
      {"remote", "encaminhamento avançado não disponível nesta sessão"},
      {"dynamic", "encaminhamento avançado não disponível nesta sessão"},
  };
  for (const auto& [direction, error] : cases) {
    // The target is well formed, so the refusal can come only from the kind of session.
    auto r = start(core, "t", ",\"direction\":\"" + direction + "\",\"target\":\"127.0.0.1:22\"");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->str("message"), error) << direction;
  }
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

}  // namespace
}  // namespace kv::e2e
