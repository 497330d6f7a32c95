// The serial Connection: over a scripted port for the error paths, and through Open over a real
// socat pty pair (the far end read and written with a second port) for bytes, refusals, USB
// identities, close and hang-up.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "platform/posix/socat_pair.h"
#include "transport/errors.h"
#include "transport/open.h"
#include "transport/serial/fake_enumerator.h"
#include "transport/serial/serial.h"

namespace kv::transport::serial {
namespace {

using namespace std::chrono_literals;
using platform::testing::SocatPair;
using testing::FakeEnumerator;
using testing::Listing;
using testing::usbPort;

// A port that answers from scripts: each read takes the next entry (bytes, or an error; an empty
// script is an idle line), each write takes at most the next count (or its error).
class ScriptedPort final : public platform::SerialPort {
 public:
  // Fill both scripts before the connection is used: the test writes them without the lock that
  // read() and write() take.
  std::deque<Result<std::string>> reads;
  std::deque<Result<std::size_t>> writes;  // empty: takes everything
  std::string written;
  Status closeResult;
  std::atomic<int> closes{0};

  Status configure() override { return okStatus(); }
  Result<std::size_t> read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    // Checked before the script, so entries left over are never delivered after a close.
    if (closed_) return platform::kSerialClosed;
    if (reads.empty()) return std::size_t{0};
    auto next = reads.front();
    reads.pop_front();
    if (!next.ok()) return next.error();
    // An entry is consumed whole even if the buffer is smaller, and the rest is dropped, so
    // scripted chunks should fit the buffer of the test.
    const std::size_t n = std::min(buf.size(), next->size());
    std::copy_n(next->data(), n, buf.data());
    return n;
  }
  Result<std::size_t> write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return platform::kSerialClosed;
    std::size_t n = data.size();
    if (!writes.empty()) {
      auto next = writes.front();
      // The last entry stays and repeats: {3} limits each write to 3 bytes, and {4, 0} takes 4
      // bytes once and then nothing.
      if (writes.size() > 1) writes.pop_front();
      if (!next.ok()) return next.error();
      n = std::min(n, *next);
    }
    written.append(data.data(), n);
    return n;
  }
  Status close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Counts each call, even on a port already closed, so a test can tell one close from two.
    ++closes;
    return closeResult;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

struct Scripted {
  // Not owning: the connection holds the port, so this pointer is valid only while `conn` lives.
  ScriptedPort* port;
  std::shared_ptr<Connection> conn;
};

// setUp runs before the connection exists, so it can fill the scripts without racing a transfer.
Scripted scripted(const std::function<void(ScriptedPort&)>& setUp = {}, ContextPtr ctx = Context::background()) {
  auto port = std::make_unique<ScriptedPort>();
  if (setUp) setUp(*port);
  // Taken before the move below, which leaves `port` empty.
  ScriptedPort* raw = port.get();
  return {raw, serialConnection(ctx, std::move(port))};
}

TEST(SerialConnection, WriteRetriesUntilEverythingIsWritten) {
  // With at most 3 bytes per call, the 31 bytes of the text need eleven writes: ten of 3 and a
  // last one of 1.
  auto s = scripted([](ScriptedPort& p) { p.writes = {3}; });
  const std::string text = "a line longer than three bytes\r";
  auto n = s.conn->Write(text);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, text.size());
  EXPECT_EQ(s.port->written, text);
  // With no data the loop in Write is never entered, so the result is 0 without a call to the
  // port.
  auto empty = s.conn->Write({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
}

// In both cases the first call takes "0123" and the second fails, so the error arrives after part
// of the data has gone out. Write and Wait must report the same error, and the port must be closed
// by then.
TEST(SerialConnection, WriteFailuresFinishTheConnection) {
  struct Case {
    const char* name;
    std::deque<Result<std::size_t>> writes;
    const char* error;
  };
  const Case cases[] = {
      {"nothing moved within the limit", {std::size_t{4}, std::size_t{0}}, "short write"},
      {"device error",
       {std::size_t{4}, Error("WriteFile: The device does not recognize the command")},
       "WriteFile: The device does not recognize the command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scripted([&](ScriptedPort& p) { p.writes = c.writes; });
    auto n = s.conn->Write("0123456789");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().text(), c.error);
    auto status = s.conn->Wait();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_EQ(s.port->closes.load(), 1);
    // The line is finished, so Write stops at the `closing` flag with kClosedPipe instead of
    // repeating the first error.
    auto later = s.conn->Write("x");
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(later.error().is(kClosedPipe));
    char buf[8];
    // Read sees the same flag and reports end of file; the failure itself is kept for Wait.
    EXPECT_TRUE(s.conn->Read(buf).error().is(kEOF));
    // Close succeeds because it returns the result of closing the port, which is separate from the
    // error that ended the connection.
    EXPECT_TRUE(s.conn->Close().ok());
    EXPECT_EQ(s.port->closes.load(), 1) << "finished once";
  }
}

TEST(SerialConnection, ReadWaitsThroughIdleLinesAndEndsOnAnError) {
  auto s = scripted([](ScriptedPort& p) {
    // The first Read passes over two idle entries and returns "hello". The second passes over one
    // more and meets the error.
    p.reads = {std::string(), std::string(), std::string("hello"), std::string(),
               Result<std::string>(Error("ReadFile: Access is denied"))};
  });
  char buf[16];
  auto n = s.conn->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // This returns before reaching the port, so it uses up no entry of the script.
  EXPECT_TRUE(s.conn->Read(std::span<char>()).ok()) << "an empty buffer reads nothing at once";
  auto failed = s.conn->Read(buf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "ReadFile: Access is denied");
  EXPECT_EQ(s.conn->Wait().error().text(), "ReadFile: Access is denied");
  // The script is empty by now, which would mean an idle line; Read ends only because the
  // connection is finished.
  EXPECT_TRUE(s.conn->Read(buf).error().is(kEOF));
  EXPECT_EQ(s.port->closes.load(), 1);
}

// The close error comes back from each Close, but Wait does not report it, since a requested close
// records no reason.
TEST(SerialConnection, CloseReturnsThePortsCloseErrorOnce) {
  auto s = scripted([](ScriptedPort& p) { p.closeResult = Error("close COM3: The handle is invalid"); });
  EXPECT_EQ(s.conn->Close().error().text(), "close COM3: The handle is invalid");
  EXPECT_EQ(s.conn->Close().error().text(), "close COM3: The handle is invalid");
  EXPECT_TRUE(s.conn->Wait().ok()) << "a requested close is a clean end";
  EXPECT_EQ(s.port->closes.load(), 1);
}

TEST(SerialConnection, EndOfTheContextClosesIt) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto s = scripted({}, ctx);
  cancel();
  // Wait returns only after the port's close has returned, so the count below is settled whichever
  // thread ran the hook.
  EXPECT_TRUE(s.conn->Wait().ok());
  EXPECT_EQ(s.port->closes.load(), 1);
  char buf[4];
  EXPECT_TRUE(s.conn->Read(buf).error().is(kEOF));
}

// Covers both ends of the accepted range, 1 and 65535, and the values just outside it, with either
// side wrong on its own.
TEST(SerialConnection, ResizeChecksOnlyAndNoSFTP) {
  auto s = scripted();
  const struct {
    int64_t cols, rows;
    bool ok;
  } cases[] = {{1, 1, true}, {65535, 65535, true}, {0, 24, false}, {80, 0, false}, {65536, 24, false}, {80, -1, false}};
  for (const auto& c : cases) {
    auto st = s.conn->Resize(c.cols, c.rows);
    EXPECT_EQ(st.ok(), c.ok) << c.cols << "x" << c.rows;
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "invalid terminal dimensions");
    }
  }
  auto files = s.conn->Files();
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().is(kNoSFTPChannel));
}

// ---- through a socat pty pair ----

Config serialConfig(const std::string& device) {
  Config c;
  c.kind = "serial";
  c.serialDevice = device;
  return c;
}

// Opens the other end directly through the platform layer, so that a fault in the Connection
// cannot hide on both sides. It returns a null pointer on failure, because gtest's ASSERT macros
// need a void function; callers assert the result.
std::unique_ptr<platform::SerialPort> farEnd(const SocatPair& pair) {
  auto port = platform::openSerialPort(pair.b(), platform::SerialMode{}, platform::SerialFlow::kNone);
  EXPECT_TRUE(port.ok()) << port.error().text();
  if (!port.ok()) return nullptr;
  EXPECT_TRUE((*port)->configure().ok());
  return std::move(*port);
}

// Collects up to `want` bytes and gives up after 40 idle reads in total, or at the first error.
// What did arrive is returned, so a short transfer shows up as a readable mismatch in the caller's
// comparison.
std::string readFrom(const std::function<Result<std::size_t>(std::span<char>)>& read, std::size_t want) {
  std::string got;
  char buf[4096];
  for (int idle = 0; got.size() < want && idle < 40;) {
    // Asks for no more than is missing, so nothing beyond `want` is taken from the line.
    auto n = read(std::span<char>(buf, std::min(sizeof buf, want - got.size())));
    if (!n.ok()) break;
    if (*n == 0) ++idle;
    got.append(buf, *n);
  }
  return got;
}

// Includes NUL, CR, LF and the XON/XOFF characters 0x11 and 0x13, which a terminal line not in raw
// mode could translate or swallow.
std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The device is free: nothing of a failed or finished open holds it.
bool deviceFree(const std::string& name) {
  return platform::openSerialPort(name, platform::SerialMode{}, platform::SerialFlow::kNone).ok();
}

TEST(SerialOpen, BytesBothWaysThroughOpen) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  Config c = serialConfig(pair.a());
  c.baudRate = 115200;
  auto conn = Open(Context::background(), nullptr, c);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto peer = farEnd(pair);
  ASSERT_TRUE(peer);
  const std::string bytes = allByteValues();

  auto n = (*conn)->Write(bytes);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(readFrom([&](std::span<char> b) { return peer->read(b); }, bytes.size()), bytes);

  ASSERT_TRUE(peer->write(bytes).ok());
  // Read on a Connection blocks while the line is idle, so the idle limit of readFrom does not
  // apply here; the loop ends because the byte count is reached.
  EXPECT_EQ(readFrom([&](std::span<char> b) { return (*conn)->Read(b); }, bytes.size()), bytes);

  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE((*conn)->Wait().ok());
  // `conn` is still in scope, so it is Close, not the destructor, that must have released the
  // device.
  EXPECT_TRUE(deviceFree(pair.a()));
}

TEST(SerialOpen, CloseDuringABlockedReadReturnsPromptly) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto conn = Open(Context::background(), nullptr, serialConfig(pair.a()));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return (*conn)->Read(buf);
  });
  // The pause only makes a blocked read likely. If Close wins the race, Read sees the `closing`
  // flag and returns the same kEOF, so the test does not depend on timing.
  std::this_thread::sleep_for(50ms);  // let it block
  EXPECT_TRUE((*conn)->Close().ok());
  // The limit turns a read that Close failed to wake into a reported failure at this line.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kEOF));
  EXPECT_TRUE((*conn)->Wait().ok());
}

TEST(SerialOpen, HangUpEndsTheSessionWithItsError) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto conn = Open(Context::background(), nullptr, serialConfig(pair.a()));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The expected error names the device behind the link, so the link is resolved while the pair is
  // still running.
  const std::string device = std::filesystem::read_symlink(pair.a()).string();
  pair.stop();
  char buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read " + device + ": serial line hung up");
  auto status = (*conn)->Wait();
  ASSERT_FALSE(status.ok());
  // Read and Wait must agree: the read error is the reason recorded when the line was finished.
  EXPECT_EQ(status.error().text(), r.error().text());
}

TEST(SerialOpen, RefusalsNameTheDeviceAndLeaveItFree) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  const std::string a = pair.a();
  struct Case {
    const char* name;
    Config config;
    std::string error;
  };
  // Starts each case from a valid profile on `a` and changes one setting, so that the setting
  // alone explains the refusal.
  auto with = [&](auto change) {
    Config c = serialConfig(a);
    change(c);
    return c;
  };
  // The prefix comes from openSerial and the rest from the port, so these cases pass serialMode
  // and fail at the device.
  const std::string refused = "falha na abertura de " + a + ": o adaptador recusou a configuração serial solicitada";
  const Case cases[] = {
      {"7 data bits", with([](Config& c) { c.dataBits = 7; }), refused},
      {"even parity", with([](Config& c) { c.parity = "even"; }), refused},
      {"DTR", with([](Config& c) { c.serialDTR = true; }), refused},
      {"speed past 32 bits", with([](Config& c) { c.baudRate = int64_t{1} << 32; }),
       "falha na abertura de " + a + ": velocidade serial fora da faixa"},
      {"COM name", with([](Config& c) { c.serialDevice = "COM3"; }),
       "falha na abertura de COM3: informe um dispositivo serial válido, como /dev/ttyS0 ou /dev/ttyUSB0"},
      {"missing device", with([](Config& c) { c.serialDevice = "/dev/kv-none"; }),
       "falha na abertura de /dev/kv-none: open /dev/kv-none: No such file or directory"},
      {"mode checked first, unwrapped", with([](Config& c) { c.stopBits = 3; }), "bits de parada inválidos"},
  };
  for (const auto& c : cases) {
    auto conn = Open(Context::background(), nullptr, c.config);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), c.error) << c.name;
    // Checks the pair's device after each case. For settings refused by the port, this shows that
    // the failed open did not keep it.
    EXPECT_TRUE(deviceFree(a)) << c.name;
  }
}

TEST(SerialOpen, EndedContext) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto [before, cancelBefore] = Context::withCancel(Context::background());
  cancelBefore();
  // Lists no ports, which does no harm: without an identity in the profile the enumerator is not
  // consulted.
  FakeEnumerator none({Listing(std::vector<platform::SerialPortInfo>{})});
  auto conn = openSerial(before, serialConfig(pair.a()), none);
  ASSERT_FALSE(conn.ok());
  // The context is checked before the port is opened, so its own error comes back without the
  // device prefix.
  EXPECT_TRUE(conn.error().is(kCanceled));
  EXPECT_TRUE(deviceFree(pair.a()));

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto open = openSerial(ctx, serialConfig(pair.a()), none);
  ASSERT_TRUE(open.ok()) << open.error().text();
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    return (*open)->Read(buf);
  });
  // The read may be blocked or not yet started; both ways end in kEOF, and Wait reports a clean
  // end as for a requested close.
  cancel();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reader.get().error().is(kEOF));
  EXPECT_TRUE((*open)->Wait().ok());
  EXPECT_TRUE(deviceFree(pair.a()));
}

TEST(SerialOpen, IdentityFindsTheAdapterUnderItsNewName) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  // The profile was bound on another port name; the adapter is now where ttyA is.
  FakeEnumerator ports({Listing(std::vector<platform::SerialPortInfo>{testing::plainPort("/dev/ttyS0"),
                                                                      usbPort(pair.a(), "0403", "6001", "A50285BI")})});
  // The stale name only satisfies the check for an empty device. The identity decides which port
  // is opened, here the one at pair.a().
  Config c = serialConfig("/dev/ttyUSB3");
  c.serialIdentity = "0403:6001:A50285BI";
  auto conn = openSerial(Context::background(), c, ports);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // One look-up is in openSerial and the other in openSerialPort, after the port is open. The
  // single listing repeats, so both find the same path.
  EXPECT_EQ(ports.calls(), 2u) << "looked up, then checked again at open";
  auto peer = farEnd(pair);
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*conn)->Write("ping").ok());
  EXPECT_EQ(readFrom([&](std::span<char> b) { return peer->read(b); }, 4), "ping");
  EXPECT_TRUE((*conn)->Close().ok());
}

TEST(SerialOpen, IdentityRefusals) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  const std::string a = pair.a(), b = pair.b();
  const std::string id = "0403:6001:A50285BI";
  // A listing with the adapter under the given name; two of them in a row make it move between the
  // look-ups.
  auto at = [&](const std::string& name) {
    return Listing(std::vector<platform::SerialPortInfo>{usbPort(name, "0403", "6001", "A50285BI")});
  };
  struct Case {
    const char* name;
    // One listing per look-up. The first three cases fail at the first look-up, so their errors
    // carry no device prefix; the last three resolve to `a`, open it and fail at the second.
    std::vector<Listing> script;
    std::string error;
  };
  const std::string changed = "falha na abertura de " + a + ": o adaptador USB mudou durante a conexão";
  const Case cases[] = {
      {"twins",
       {Listing(std::vector<platform::SerialPortInfo>{usbPort(a, "0403", "6001", "A50285BI"),
                                                      usbPort(b, "0403", "6001", "A50285BI")})},
       "mais de uma porta tem a mesma identidade USB. Selecione a porta manualmente"},
      {"unplugged",
       {Listing(std::vector<platform::SerialPortInfo>{})},
       "adaptador USB vinculado ausente. Reconecte o dispositivo ou edite o perfil"},
      {"no enumerator",
       {Listing(Error("list serial ports: no sysfs"))},
       "não foi possível identificar o adaptador USB: list serial ports: no sysfs"},
      {"moved between look-up and open", {at(a), at(b)}, changed},
      {"unplugged between look-up and open", {at(a), Listing(std::vector<platform::SerialPortInfo>{})}, changed},
      {"enumerator failing at open", {at(a), Listing(Error("list serial ports: no sysfs"))}, changed},
  };
  for (const auto& c : cases) {
    // A fresh enumerator for each case, since the position in the script advances with each call.
    FakeEnumerator ports(c.script);
    Config config = serialConfig("/dev/ttyUSB3");
    config.serialIdentity = id;
    auto conn = openSerial(Context::background(), config, ports);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), c.error) << c.name;
    // In the three "changed" cases the port on `a` had already been opened, so this proves that
    // the refusal closed it.
    EXPECT_TRUE(deviceFree(a)) << c.name;
  }
}

}  // namespace
}  // namespace kv::transport::serial
