// The POSIX serial port over a real socat pty pair: device names, the settings a pty keeps and the
// ones it drops (a real adapter that refuses), bytes both ways, exclusive use, the write limit, and
// close and hang-up while transfers are in flight.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/posix/socat_pair.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using testing::SocatPair;

// Opens and configures in one step for tests that expect both to work. A null return means the
// open failed. A failed configure() marks the test as failed but still hands the port back, so a
// caller's ASSERT_TRUE(port) checks the open alone.
std::unique_ptr<SerialPort> openConfigured(const std::string& name, const SerialMode& mode = {},
                                           SerialFlow flow = SerialFlow::kNone) {
  auto port = openSerialPort(name, mode, flow);
  EXPECT_TRUE(port.ok()) << port.error().text();
  if (!port.ok()) return nullptr;
  auto st = (*port)->configure();
  EXPECT_TRUE(st.ok()) << st.error().text();
  return std::move(*port);
}

// Reads until `want` bytes came or the port reports an error (the idle waits in between return 0).
std::string readBytes(SerialPort& port, std::size_t want) {
  // Data passes through socat, so bytes may arrive in pieces and after empty reads. An error ends
  // the loop early, and the caller's comparison then fails on the short string.
  std::string got;
  char buf[4096];
  // The idle count is never reset: 40 empty reads in total end the loop, each after a wait of up
  // to kSerialReadIdleMs, so a lost byte cannot hang the test.
  for (int idle = 0; got.size() < want && idle < 40;) {
    // Capping the request at what is still missing leaves any later bytes in the port, so the
    // result never exceeds `want`.
    auto n = port.read(std::span<char>(buf, std::min(sizeof buf, want - got.size())));
    if (!n.ok()) break;
    if (*n == 0) ++idle;
    got.append(buf, *n);
  }
  return got;
}

// Includes the values a line that is not raw would act on or alter, such as CR, LF, 0x03, and the
// 0x11 and 0x13 that configure() sets as start and stop characters. The NUL at index 0 survives
// because std::string keeps its own length.
std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(SerialDeviceFile, Names) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  const std::string plain = pair.dir() + "/plain";
  std::ofstream(plain) << "x";
  const std::string toPlain = pair.dir() + "/to-plain";
  std::filesystem::create_symlink(plain, toPlain);
  // The links made by socat lie in the temporary directory; the terminal's real path is what
  // serialDeviceFile() must return for them. The number under /dev/pts differs from run to run, so
  // it is read here.
  const std::string target = std::filesystem::read_symlink(pair.a()).string();
  ASSERT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;

  struct Case {
    std::string name;
    std::string result;  // the resolved path, or the error text
    bool ok;
  };
  // Spelled out instead of taken from kBadSerialDevice, so a change to the text users see fails
  // here.
  const std::string bad = "informe um dispositivo serial válido, como /dev/ttyS0 ou /dev/ttyUSB0";
  // substr(9) drops "/dev/pts/", so for /dev/pts/3 the third case asks for /dev/pts/../pts/3. The
  // rule applies to the path after realpath(): "/dev/.." plus the plain file starts with /dev/ as
  // typed but resolves outside it, and "/dev" itself lacks the trailing slash the prefix needs. A
  // missing file fails in realpath() and so carries the system's error text.
  const Case cases[] = {
      {pair.a(), target, true},  // a link outside /dev to a terminal under /dev
      {target, target, true},
      {"/dev/pts/../pts/" + target.substr(9), target, true},
      {"/dev/.." + plain, bad, false},  // under /dev by its text only
      {"", bad, false},
      {"ttyS0", bad, false},
      {"dev/ttyS0", bad, false},
      {"COM3", bad, false},
      {plain, bad, false},
      {toPlain, bad, false},
      {"/dev", bad, false},
      {"/dev/kv-missing-tty", "open /dev/kv-missing-tty: No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto r = serialDeviceFile(c.name);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.result) << c.name;
    }
  }
  // A character device that is no terminal passes the name rule but not the open.
  auto null = openSerialPort("/dev/null", SerialMode{}, SerialFlow::kNone);
  // /dev/null is a character device under /dev, so serialDeviceFile() accepts it; the isatty()
  // check in openSerialPort() turns it down.
  ASSERT_FALSE(null.ok());
  EXPECT_TRUE(null.error().is(kBadSerialDevice));
}

// The line as the device holds it, read with our own descriptor once the port is closed.
termios2 lineOf(const std::string& name) {
  termios2 t{};
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. The port must be
  // closed by now, since its TIOCEXCL makes further opens fail for an ordinary user.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return t;
  EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
  ::close(fd);
  return t;
}

TEST(SerialPortSettings, KeptByAPtyAreApplied) {
  struct Case {
    const char* name;
    int64_t baud;
    SerialStopBits stop;
    SerialFlow flow;
  };
  // The cases share one terminal and their order matters: each starts from what the last one left.
  // CSTOPB from the 4 Mbaud case must be gone for RTS/CTS, and CRTSCTS must be gone for XON/XOFF,
  // which shows that configure() clears old bits before setting its own.
  const Case cases[] = {
      {"9600 8N1", 9600, SerialStopBits::kOne, SerialFlow::kNone},
      {"50 baud", 50, SerialStopBits::kOne, SerialFlow::kNone},
      {"115200", 115200, SerialStopBits::kOne, SerialFlow::kNone},
      {"a speed no table has", 123457, SerialStopBits::kOne, SerialFlow::kNone},
      {"4 Mbaud, two stop bits", 4000000, SerialStopBits::kTwo, SerialFlow::kNone},
      {"RTS/CTS", 19200, SerialStopBits::kOne, SerialFlow::kRtsCts},
      {"XON/XOFF", 38400, SerialStopBits::kTwo, SerialFlow::kXonXoff},
  };
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialMode m;
    m.baudRate = c.baud;
    m.stopBits = c.stop;
    auto port = openConfigured(pair.a(), m, c.flow);
    ASSERT_TRUE(port);
    // close() gives up the exclusive mode, without which lineOf() could not open the device again.
    ASSERT_TRUE(port->close().ok());
    const termios2 t = lineOf(pair.a());
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.baud));
    EXPECT_EQ((t.c_cflag & CSIZE), static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == SerialStopBits::kTwo);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == SerialFlow::kRtsCts);
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.flow == SerialFlow::kXonXoff);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw";
  }
}

TEST(SerialPortSettings, DroppedByAPtyAreRefused) {
  struct Case {
    const char* name;
    int dataBits;
    SerialParity parity;
    bool dtr, rts;
  };
  // The seven data-bit and parity cases fail when configure() reads the flags back and finds CSIZE
  // or PARENB changed. The last two pass that comparison and fail in modemLines().
  const Case cases[] = {
      {"7 data bits", 7, SerialParity::kNone, false, false},
      {"6 data bits", 6, SerialParity::kNone, false, false},
      {"5 data bits", 5, SerialParity::kNone, false, false},
      {"odd parity", 8, SerialParity::kOdd, false, false},
      {"even parity", 8, SerialParity::kEven, false, false},
      {"mark parity", 8, SerialParity::kMark, false, false},
      {"space parity", 8, SerialParity::kSpace, false, false},
      {"DTR raised", 8, SerialParity::kNone, true, false},  // a pty has no modem lines
      {"RTS raised", 8, SerialParity::kNone, false, true},
  };
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialMode m;
    m.dataBits = c.dataBits;
    m.parity = c.parity;
    m.dtr = c.dtr;
    m.rts = c.rts;
    // Opened without openConfigured(), which would count the expected refusal as a failure. Flow
    // stays kNone because under RTS/CTS modemLines() leaves RTS alone and the RTS case would prove
    // nothing.
    auto port = openSerialPort(pair.a(), m, SerialFlow::kNone);
    ASSERT_TRUE(port.ok()) << port.error().text();
    auto st = (*port)->configure();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kSerialRefused));
    EXPECT_EQ(st.error().text(), "o adaptador recusou a configuração serial solicitada");
    // A refused configure() leaves the port open and locked; closing it lets the next case open
    // the same device.
    EXPECT_TRUE((*port)->close().ok());
  }
}

TEST(SerialPortSettings, SpeedOutsideThirtyTwoBitsIsRefusedBeforeOpening) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  SerialMode m;
  // This is 2^32, one above the UINT32_MAX that lineFlags() accepts. Cast to the 32-bit speed_t it
  // would wrap to 0, so the range is checked on the 64-bit value first.
  m.baudRate = 4294967296LL;
  auto port = openSerialPort(pair.a(), m, SerialFlow::kNone);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().text(), "velocidade serial fora da faixa");
  // Nothing holds the device: it opens at once.
  EXPECT_TRUE(openConfigured(pair.a()));
}

TEST(SerialPortTransfer, EveryByteValueBothWays) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto a = openConfigured(pair.a());
  auto b = openConfigured(pair.b());
  ASSERT_TRUE(a && b);
  // 512 bytes, with the second copy also putting 0x00 straight after 0xFF.
  const std::string bytes = allByteValues() + allByteValues();

  char buf[16];
  // With nothing sent yet, the wait runs out and read() returns 0 as a success. A hang-up is an
  // error instead, so callers can tell the two apart.
  auto idle = a->read(buf);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, 0u) << "an idle line reads nothing";

  auto n = a->write(bytes);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, bytes.size());
  EXPECT_EQ(readBytes(*b, bytes.size()), bytes);

  n = b->write(bytes);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, bytes.size());
  EXPECT_EQ(readBytes(*a, bytes.size()), bytes);
}

TEST(SerialPortTransfer, OnePortAtATime) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto first = openConfigured(pair.a());
  ASSERT_TRUE(first);
  // The error names the resolved device, not the link that was passed in.
  const std::string device = std::filesystem::read_symlink(pair.a()).string();
  // The refusal may come from open() itself, through TIOCEXCL, or from flock(), whose EWOULDBLOCK
  // is turned into EBUSY. Both give the text expected below. The flock belongs to the open file,
  // so it also works between two ports of one process.
  auto second = openSerialPort(pair.a(), SerialMode{}, SerialFlow::kNone);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "open " + device + ": Device or resource busy");
  ASSERT_TRUE(first->close().ok());
  EXPECT_TRUE(openConfigured(pair.a())) << "free again once closed";
}

TEST(SerialPortTransfer, CloseEndsTransfersInFlight) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto a = openConfigured(pair.a());
  ASSERT_TRUE(a);
  // A reader that only stops on an error, and a writer stuck on a line nobody reads.
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    for (;;) {
      auto n = a->read(buf);
      if (!n.ok()) return n.error();
    }
  });
  auto writer = std::async(std::launch::async, [&]() -> Status {
    const std::string block(1 << 20, 'w');
    for (;;) {
      // A write woken after it has moved some bytes returns that count as a success. The loop then
      // calls again, and that call gets kSerialClosed.
      auto n = a->write(block);
      if (!n.ok()) return n.error();
    }
  });
  std::this_thread::sleep_for(50ms);  // let both block
  // close() returns only after both transfers have left the port, so neither thread can use the
  // descriptor once it is released.
  EXPECT_TRUE(a->close().ok());
  // The bounded wait comes before get(), which would block without limit on a thread that never
  // woke.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reader.get().is(kSerialClosed));
  EXPECT_TRUE(writer.get().error().is(kSerialClosed));

  char buf[4];
  // These calls find the port closed when their Transfer is built and return before touching the
  // descriptor.
  EXPECT_TRUE(a->read(buf).error().is(kSerialClosed));
  EXPECT_TRUE(a->write("x").error().is(kSerialClosed));
  EXPECT_TRUE(a->configure().error().is(kSerialClosed));
  EXPECT_TRUE(a->close().ok()) << "a second close does nothing";
}

TEST(SerialPortTransfer, WriteGivesUpOnAStalledLine) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto a = openConfigured(pair.a());
  ASSERT_TRUE(a);
  // Nobody reads the other end: the buffers fill and the line stops taking bytes.
  const std::string block(8 << 20, 's');
  // Once the line stops taking bytes, write() waits for room until kSerialWriteLimitMs has passed
  // since its start, then returns the bytes taken so far. A stall is therefore a short count, not
  // an error, and callers must compare it with the 8 MiB they asked for.
  auto n = a->write(block);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_LT(*n, block.size()) << "the write returned when the limit passed";
}

TEST(SerialPortTransfer, HangUpIsAnError) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  auto a = openConfigured(pair.a());
  ASSERT_TRUE(a);
  // Ending socat closes the master sides. On the hung-up terminal read() gives 0 bytes, which the
  // port turns into its own error text, while write() fails with EIO.
  pair.stop();
  char buf[16];
  auto r = a->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("serial line hung up"), std::string::npos) << r.error().text();
  auto w = a->write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("Input/output error"), std::string::npos) << w.error().text();
  // A hung-up port still has to be closed; close() ignores the result of the ioctl that clears
  // exclusive mode.
  EXPECT_TRUE(a->close().ok());
}

}  // namespace
}  // namespace kv::platform
