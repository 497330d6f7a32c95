// The Telnet connection over an in-memory stream (a server's bytes scripted piece by piece, our
// writes recorded), and openTelnet's dial through Open.
#include "transport/telnet/telnet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "transport/errors.h"
#include "transport/open.h"

namespace kv::transport::telnet {
namespace {

using namespace std::chrono_literals;

// Drives the connection made by newTelnetConnection against a scripted stream. A test pushes
// server bytes, calls Read, and then inspects the recorded writes; the order matters because
// negotiation answers are sent from inside Read. Pushed pieces are never merged, so a test can cut
// a command at a chosen byte. Fixture ties one stream to one connection, and the last test uses
// the real dialling path with targets and a context that make it fail.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// One read returns one scripted piece (blocking until there is one); every write is kept apart.
class MemoryStream final : public platform::TcpStream {
 public:
  void push(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  // Pieces already queued are still delivered; the end shows only once the queue is empty.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Stays in force for the rest of the stream's life. No reader is woken, since read does not wait
  // on this flag.
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  // Returns a copy taken under the lock, so later writes do not alter what the test is looking at.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string written() {
    std::string all;
    for (const auto& w : writes()) all += w;
    return all;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ended_ || !pieces_.empty(); });
    // Closing is checked before the queue, so close discards waiting pieces, whereas end lets them
    // drain.
    if (closed_) return platform::tcperr::closed();
    // Not closed and nothing queued means the stream has ended; the connection turns this 0 into
    // kEOF. An empty pushed piece would also return 0, so tests must not push one.
    if (pieces_.empty()) return std::size_t{0};
    std::string& p = pieces_.front();
    // A piece longer than `buf` is handed out over several reads, with its remainder kept at the
    // front of the queue.
    const std::size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  Status write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return platform::tcperr::closed();
    // Pairs the network identity with a text of its own, so tests can check that both come through
    // the connection's error translation.
    if (failWrites_) return Error::withIdentity(platform::tcperr::network(), "write tcp 127.0.0.1:23: broken pipe");
    writes_.emplace_back(data.data(), data.size());
    return okStatus();
  }
  // Wakes a read blocked on another thread, which then returns the closed error. Calling it again
  // changes nothing.
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::vector<std::string> writes_;
  bool ended_ = false;
  bool closed_ = false;
  bool failWrites_ = false;
};

struct Fixture {
  explicit Fixture(std::string enter = "", int64_t cols = 80, int64_t rows = 24, ContextPtr ctx = nullptr) {
    Config c;
    c.kind = "telnet";
    c.telnetEnter = std::move(enter);
    c.cols = cols;
    c.rows = rows;
    conn = newTelnetConnection(stream, c, ctx);
  }
  // Makes one Read call and returns its bytes. On an error it records a failure and gives "", so
  // the test carries on.
  std::string read() {
    char buf[256];
    auto n = conn->Read(buf);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? std::string(buf, *n) : "";
  }

  // Initialised before the constructor body runs, so it exists when the connection is built on it.
  // Ownership is shared, and `conn`, declared later, is destroyed first.
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  std::shared_ptr<Connection> conn;
};

TEST(TelnetConnection, NegotiationOnlyReadsNeverGiveZero) {
  Fixture f;
  f.stream->push(bytes({255, 253, 24}));               // DO TERMINAL-TYPE
  f.stream->push(bytes({255, 250, 24, 1, 255, 240}));  // SB TERMINAL-TYPE SEND
  f.stream->push(bytes({255, 251, 1, 255, 251, 3}));
  f.stream->push("login: ");
  // The first three pieces hold no data, so this single Read loops past them, answering each
  // request, until text arrives. The third piece carries two WILLs and produces two separate
  // writes.
  EXPECT_EQ(f.read(), "login: ");
  EXPECT_EQ(
      f.stream->writes(),
      (std::vector<std::string>{bytes({255, 251, 24}), bytes({255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240}),
                                bytes({255, 253, 1}), bytes({255, 253, 3})}));

  // A second DO TERMINAL-TYPE is not answered.
  f.stream->push(bytes({255, 253, 24, 'x'}));
  EXPECT_EQ(f.read(), "x");
  EXPECT_EQ(f.stream->writes().size(), 4u);
}

TEST(TelnetConnection, StateCarriesAcrossReads) {
  Fixture f;
  f.stream->push("a\r");
  f.stream->push(bytes({0}) + "b");  // the NUL belongs to the CR of the previous read
  // This 255 yields no data, so Read moves on to the next piece. There the first 255 completes the
  // pair and gives one data byte, and the second opens the command that 253 and 31 finish.
  f.stream->push(bytes({255}));
  f.stream->push(bytes({255, 255}));
  f.stream->push(bytes({253}));
  f.stream->push(bytes({31, 'c'}));
  EXPECT_EQ(f.read(), "a\r");
  EXPECT_EQ(f.read(), "b");
  EXPECT_EQ(f.read(), bytes({255}));
  EXPECT_EQ(f.read(), "c");
  EXPECT_EQ(f.stream->written(), bytes({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240}));
}

TEST(TelnetConnection, WritesTranslateEnterInOneWrite) {
  struct Case {
    std::string enter;
    std::string typed;
    std::string wire;
  };
  const Case cases[] = {
      {"cr", "ls\r\n", "ls\r"},
      {"cr", "\n", "\n"},
      {"lf", "ls\r", "ls\n"},
      {"", "ls\r", "ls\r\n"},
      {"", bytes({'q', 255}), bytes({'q', 255, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enter + " " + c.typed);
    Fixture f(c.enter);
    auto n = f.conn->Write(c.typed);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // For 'q', 255 the count is 2 although three bytes are written.
    EXPECT_EQ(*n, c.typed.size()) << "the caller's count, not the wire's";
    EXPECT_EQ(f.stream->writes(), std::vector<std::string>{c.wire});
  }
}

TEST(TelnetConnection, ResizeFollowsNAWSAgreement) {
  Fixture f;
  // Each pair has one side outside 1..65535. Resize refuses it before reaching the negotiator, so
  // the stored size is untouched.
  for (auto [cols, rows] : {std::pair<int64_t, int64_t>{0, 24}, {80, 0}, {65536, 24}, {80, 65536}, {-1, 24}}) {
    auto st = f.conn->Resize(cols, rows);
    ASSERT_FALSE(st.ok()) << cols << "x" << rows;
    EXPECT_EQ(st.error().text(), "invalid terminal dimensions");
    EXPECT_TRUE(st.error().is(kTerminalSize));
  }
  ASSERT_TRUE(f.conn->Resize(120, 40).ok());
  EXPECT_TRUE(f.stream->writes().empty()) << "before NAWS the size is only recorded";

  f.stream->push(bytes({255, 253, 31, '$'}));
  EXPECT_EQ(f.read(), "$");
  // The report carries the 120x40 recorded above, not the fixture's 80x24.
  EXPECT_EQ(f.stream->written(), bytes({255, 251, 31, 255, 250, 31, 0, 120, 0, 40, 255, 240}));

  ASSERT_TRUE(f.conn->Resize(300, 255).ok());
  EXPECT_EQ(f.stream->writes().back(), bytes({255, 250, 31, 0x01, 0x2C, 0x00, 0xFF, 0xFF, 255, 240}));

  f.stream->push(bytes({255, 254, 31, '#'}));  // DONT NAWS
  EXPECT_EQ(f.read(), "#");
  EXPECT_EQ(f.stream->writes().back(), bytes({255, 252, 31}));
  // With NAWS switched off again, 81x25 is recorded without a further write.
  const auto before = f.stream->writes().size();
  ASSERT_TRUE(f.conn->Resize(81, 25).ok());
  EXPECT_EQ(f.stream->writes().size(), before);
}

TEST(TelnetConnection, WriteErrorsReachTheirCaller) {
  Fixture f;
  f.stream->failWrites();
  // A failed answer: the data before it comes first, the error with the next read.
  f.stream->push(bytes({'a', 'b', 255, 253, 3, 'c'}));
  EXPECT_EQ(f.read(), "ab");
  char buf[16];
  // This call takes the error kept by the previous Read and does not touch the stream, so nothing
  // has to be pushed for it.
  auto second = f.conn->Read(buf);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "write tcp 127.0.0.1:23: broken pipe");
  EXPECT_TRUE(second.error().is(kNetworkOp));

  f.stream->push(bytes({255, 253, 24}));  // nothing before it: the error at once
  auto third = f.conn->Read(buf);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(), "write tcp 127.0.0.1:23: broken pipe");

  auto w = f.conn->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "write tcp 127.0.0.1:23: broken pipe");

  f.stream->push(bytes({255, 253, 31}));  // WILL NAWS is lost, but NAWS counts as agreed
  EXPECT_FALSE(f.conn->Read(buf).ok());
  // The failure itself shows that NAWS is on: with the option off, Resize would have nothing to
  // send and would succeed.
  auto r = f.conn->Resize(100, 30);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "write tcp 127.0.0.1:23: broken pipe");
}

TEST(TelnetConnection, EndCloseWaitAndFiles) {
  Fixture f;
  EXPECT_TRUE(f.conn->Wait().ok()) << "returns at once while the stream is open";
  auto files = f.conn->Files();
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().is(kNoSFTPChannel));
  EXPECT_EQ(files.error().text(), "this session has no SFTP channel");

  char empty[1];
  // An empty buffer returns before the stream is read; otherwise this call would block, as nothing
  // has been pushed.
  auto zero = f.conn->Read(std::span<char>(empty, 0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);

  // The outcome is the same whether Close runs before or after this thread starts waiting, because
  // read tests the closed flag once its wait is over.
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return f.conn->Read(buf);
  });
  ASSERT_TRUE(f.conn->Close().ok());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kNetClosed));
  EXPECT_FALSE(f.conn->Write("x").ok());
  EXPECT_TRUE(f.conn->Close().ok()) << "again";
  EXPECT_TRUE(f.conn->Wait().ok());

  // A fresh pair is needed because the first stream is closed. "bye" was queued before the end, so
  // it is read first and kEOF follows.
  Fixture g;
  g.stream->push("bye");
  g.stream->end();
  EXPECT_EQ(g.read(), "bye");
  char buf[16];
  auto end = g.conn->Read(buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is(kEOF));
}

TEST(TelnetConnection, EndedContextClosesTheStream) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Fixture f("", 80, 24, ctx);
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    return f.conn->Read(buf);
  });
  cancel();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().ok());
  // Nothing was pushed and the stream was not ended, so the failed read above can only come from
  // the close made by the context's hook.
  EXPECT_TRUE(f.stream->closed());
}

TEST(TelnetOpen, DialFailuresAndCancellation) {
  Config c;
  c.kind = "telnet";
  c.host = "127.0.0.1";
  c.port = 0;  // nothing ever listens on port 0
  auto refused = Open(Context::background(), nullptr, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:0: connect: connection refused");
  EXPECT_TRUE(IsInterruptedSSH(refused.error()));

  // Above 65535, the highest TCP port, so the expected text has no "connect:" step, unlike port 0.
  c.port = 70000;
  auto badPort = Open(Context::background(), nullptr, c);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().text(), "dial tcp 127.0.0.1:70000: invalid port");

  // An IPv6 host appears in brackets in the error text, which keeps its colons apart from the
  // port.
  c.host = "::1";
  auto v6 = Open(Context::background(), nullptr, c);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().text(), "dial tcp [::1]:70000: invalid port");

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The context has ended before the dial starts, and the expected error is the context's own text
  // without a "dial tcp" prefix.
  cancel();
  c.port = 23;
  auto canceled = telnet::openTelnet(ctx, c);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().text(), "context canceled");
}

}  // namespace
}  // namespace kv::transport::telnet
