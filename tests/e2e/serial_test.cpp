// Serial sessions through the core over a socat pty pair started by the test: the session holds
// one end (ttyA), the test reads and writes the other (ttyB). Also the port listing, settings the
// pty refuses, and the end of the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "local_peers.h"

namespace kv::e2e {
namespace {

// The tests open serial sessions in the core under one fixed ID, move bytes through them and check
// the state events that follow. serialOpen builds the request members and openReady takes a
// session as far as "ready", after which terminal frames carry bytes on the core's side and FarEnd
// carries them on the line's side. State events are taken one at a time, so the nextState calls
// must follow the order in which the core reports them.
const std::string kID = "5e71a100-2222-4333-8444-555555555555";

// The test's end of the line, raw.
class FarEnd {
 public:
  // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. A failed open
  // leaves a negative descriptor, which ok() reports.
  explicit FarEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    // Without raw mode the terminal driver would echo input, translate line ends and act on
    // control bytes such as 0x03, so arbitrary bytes could not pass unchanged.
    if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~FarEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool ok() const { return fd_ >= 0; }
  // A partial write counts as failure; the rest is not retried.
  bool write(const std::string& s) { return ::write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  // Reads until `n` bytes came or nothing arrives for a while.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 seconds apply to each wait, not to the whole read. On a timeout the bytes so far
      // are returned, so callers must compare the result.
      if (::poll(&p, 1, 10000) <= 0) break;
      // Asks for no more than is missing: with 200 of 256 bytes read, at most 56, leaving any
      // surplus for the next call.
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
};

// `extra` lands inside the profile object right after the device, so it must start with a comma,
// as in ,"baudRate":115200.
std::string serialOpen(const std::string& device, const std::string& extra = "") {
  return ",\"session\":\"" + kID + R"(","profile":{"kind":"serial","serialDevice":")" + device + "\"" + extra + "}";
}

// The next "state" event of `session` (from those already collected, then from the stream).
std::optional<Message> nextState(Core& core, const std::string& session, std::chrono::milliseconds timeout = 10s) {
  return core.nextEvent(session, "state", timeout);
}

std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// A failed ASSERT leaves only this function, so a caller with further steps must check
// HasFatalFailure() afterwards.
void openReady(Core& core, const std::string& device, const std::string& extra = "") {
  ASSERT_TRUE(core.request("o", "session.open", serialOpen(device, extra)));
  auto opened = core.reply("o");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->str("event"), "result") << opened->text;
  ASSERT_EQ(nextState(core, kID)->str("state"), "connecting");
  auto ready = nextState(core, kID);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->str("state"), "ready") << ready->text;
}

TEST(SerialSession, EveryByteValueBothWays) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  FarEnd far(pair.b());
  ASSERT_TRUE(far.ok());
  Core core;
  openReady(core, pair.a(), R"(,"baudRate":115200)");
  if (HasFatalFailure()) return;

  const std::string bytes = allByteValues();
  // The payload is the 36-character session ID followed directly by the raw bytes, 292 in all
  // here.
  ASSERT_TRUE(core.sendFrame(ipc::kTerminal, kID + bytes));
  EXPECT_EQ(far.read(bytes.size()), bytes) << "keys reach the line unchanged";

  ASSERT_TRUE(far.write(bytes));
  std::string seen;
  // Waiting for a size rather than for the content lets altered bytes end the wait and show up in
  // the comparison.
  core.collectOutput(kID, seen, [&](const std::string& s) { return s.size() >= bytes.size(); });
  EXPECT_EQ(seen, bytes) << "the line's bytes reach the terminal unchanged";

  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  ASSERT_EQ(core.reply("c")->str("event"), "result");
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "closed");
  EXPECT_EQ(final->str("message"), "");
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST(SerialSession, SettingsThePtyDropsAreRefused) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  Core core;
  for (const std::string extra : {R"(,"dataBits":7)", R"(,"parity":"even")"}) {
    SCOPED_TRACE(extra);
    ASSERT_TRUE(core.request("o", "session.open", serialOpen(pair.a(), extra)));
    // The open itself is accepted; the refusal arrives later as a "failed" state. Taking that
    // final state also lets the next round reuse the ID.
    ASSERT_EQ(core.reply("o")->str("event"), "result");
    ASSERT_EQ(nextState(core, kID)->str("state"), "connecting");
    auto final = nextState(core, kID);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->str("state"), "failed");
    EXPECT_EQ(final->str("message"),
              "falha na abertura de " + pair.a() + ": o adaptador recusou a configuração serial solicitada");
  }
  // Nothing was left holding the port.
  openReady(core, pair.a());
}

TEST(SerialSession, TheLineGoingAwayFailsTheSession) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  // Resolved while the pair still runs, because the expected message names the device behind the
  // link, not the link passed to the core.
  const std::string device = std::filesystem::read_symlink(pair.a()).string();
  Core core;
  openReady(core, pair.a());
  if (HasFatalFailure()) return;
  pair.stop();
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "failed");
  EXPECT_EQ(final->str("message"), "read " + device + ": serial line hung up");
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST(SerialList, PortsAndTheirDescriptions) {
  Core core;
  ASSERT_TRUE(core.request("l", "serial.list"));
  auto m = core.reply("l");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->str("event"), "result") << m->text;
  const json::Node* ports = m->get("ports");
  const json::Node* devices = m->get("devices");
  ASSERT_TRUE(ports && ports->type == json::Node::Type::kArray) << m->text;
  ASSERT_TRUE(devices && devices->type == json::Node::Type::kArray) << m->text;
  // Equal sizes make it valid to index both lists with the same i below. Two empty lists pass, so
  // the machine needs no serial port.
  ASSERT_EQ(ports->items.size(), devices->items.size()) << m->text;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ports->items.size(); ++i) {
    ASSERT_EQ(ports->items[i].type, json::Node::Type::kString);
    names.push_back(ports->items[i].string);
    const json::Node& d = devices->items[i];
    ASSERT_EQ(d.type, json::Node::Type::kObject);
    // Members are checked by position, so this count guards the three indexes and their order
    // matters.
    ASSERT_EQ(d.members.size(), 3u);
    EXPECT_EQ(d.members[0].first, "path");
    EXPECT_EQ(d.members[0].second.string, names.back());
    EXPECT_EQ(d.members[1].first, "product");
    EXPECT_EQ(d.members[2].first, "identity");
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << m->text;
}

}  // namespace
}  // namespace kv::e2e
