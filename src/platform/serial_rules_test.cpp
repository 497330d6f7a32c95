// The Windows serial rules as pure functions: COM names, the DCB built from the line settings, and
// which differences in a DCB read back count as a refusal.
#include <gtest/gtest.h>

#include "platform/serial_port.h"

namespace kv::platform {
namespace {

TEST(ComDevice, Names) {
  struct Case {
    const char* name;
    const char* device;  // nullptr: refused
  };
  const Case cases[] = {
      {"COM1", "\\\\.\\COM1"},    {"com7", "\\\\.\\COM7"},
      {"cOm12", "\\\\.\\COM12"},  {"COM4294967295", "\\\\.\\COM4294967295"},
      {"COM4294967296", nullptr},  // past 32 bits
      {"COM07", nullptr},         {"COM0", nullptr},
      {"COM", nullptr},           {"COMx", nullptr},
      {"COM1x", nullptr},         {"COM+1", nullptr},
      {"COM-1", nullptr},         {"COM 1", nullptr},
      {"LPT1", nullptr},          {"", nullptr},
      {"/dev/ttyS0", nullptr},
  };
  for (const auto& c : cases) {
    auto d = comDevice(c.name);
    if (c.device == nullptr) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_TRUE(d.error().is(kBadComName));
      EXPECT_EQ(d.error().text(), "informe uma porta COM válida, como COM1 ou COM12");
    } else {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
      EXPECT_EQ(*d, c.device);
    }
  }
}

SerialMode mode8N1() { return SerialMode{}; }

TEST(SerialDCB, DefaultLine) {
  auto d = serialDCB(mode8N1(), SerialFlow::kNone);
  ASSERT_TRUE(d.ok());
  SerialDCB want;
  want.DCBlength = 28;
  want.BaudRate = 9600;
  want.flags = kDcbBinary;  // DTR and RTS disabled, no flow control, no parity
  want.XonLim = 128;
  want.XoffLim = 128;
  want.ByteSize = 8;
  want.Parity = 0;
  want.StopBits = 0;
  want.XonChar = 0x11;
  want.XoffChar = 0x13;
  EXPECT_EQ(*d, want);
}

TEST(SerialDCB, FlagsFollowTheSettings) {
  struct Case {
    const char* name;
    SerialParity parity;
    SerialFlow flow;
    bool dtr, rts;
    uint32_t flags;
  };
  const uint32_t dtrOn = kDtrControlEnable << kDcbDtrControlShift;
  const uint32_t rtsOn = kRtsControlEnable << kDcbRtsControlShift;
  const uint32_t rtsHandshake = kRtsControlHandshake << kDcbRtsControlShift;
  const Case cases[] = {
      {"odd parity", SerialParity::kOdd, SerialFlow::kNone, false, false, kDcbBinary | kDcbParity},
      {"space parity", SerialParity::kSpace, SerialFlow::kNone, false, false, kDcbBinary | kDcbParity},
      {"rtscts", SerialParity::kNone, SerialFlow::kRtsCts, false, false, kDcbBinary | kDcbOutxCtsFlow | rtsHandshake},
      {"rtscts with DTR", SerialParity::kNone, SerialFlow::kRtsCts, true, false,
       kDcbBinary | kDcbOutxCtsFlow | rtsHandshake | dtrOn},
      {"xonxoff", SerialParity::kNone, SerialFlow::kXonXoff, false, false, kDcbBinary | kDcbOutX | kDcbInX},
      {"DTR and RTS", SerialParity::kNone, SerialFlow::kNone, true, true, kDcbBinary | dtrOn | rtsOn},
      {"RTS only", SerialParity::kEven, SerialFlow::kXonXoff, false, true,
       kDcbBinary | kDcbParity | kDcbOutX | kDcbInX | rtsOn},
  };
  for (const auto& c : cases) {
    SerialMode m = mode8N1();
    m.parity = c.parity;
    m.dtr = c.dtr;
    m.rts = c.rts;
    auto d = serialDCB(m, c.flow);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->flags, c.flags) << c.name;
    EXPECT_EQ(d->Parity, static_cast<uint8_t>(c.parity)) << c.name;
  }
}

TEST(SerialDCB, LineShapeAndLimits) {
  struct Case {
    int64_t baud;
    int dataBits;
    SerialStopBits stop;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 8, SerialStopBits::kOne, nullptr},
      {4294967295LL, 7, SerialStopBits::kTwo, nullptr},
      {4294967296LL, 8, SerialStopBits::kOne, "velocidade serial fora da faixa"},
      {0, 8, SerialStopBits::kOne, "velocidade serial fora da faixa"},
      {9600, 5, SerialStopBits::kOne, nullptr},
      {9600, 6, SerialStopBits::kTwo, nullptr},
      {9600, 5, SerialStopBits::kTwo, "o Windows não admite 5 bits de dados com 2 bits de parada"},
  };
  for (const auto& c : cases) {
    SerialMode m = mode8N1();
    m.baudRate = c.baud;
    m.dataBits = c.dataBits;
    m.stopBits = c.stop;
    auto d = serialDCB(m, SerialFlow::kNone);
    if (c.error != nullptr) {
      ASSERT_FALSE(d.ok()) << c.baud << " " << c.dataBits;
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.baud << " " << c.dataBits << ": " << d.error().text();
    EXPECT_EQ(d->BaudRate, static_cast<uint32_t>(c.baud));
    EXPECT_EQ(d->ByteSize, c.dataBits);
    EXPECT_EQ(d->StopBits, static_cast<uint8_t>(c.stop));
  }
}

TEST(SerialDCB, ReadBackComparison) {
  SerialMode m = mode8N1();
  m.baudRate = 115200;
  m.parity = SerialParity::kEven;
  m.dtr = true;
  auto set = serialDCB(m, SerialFlow::kRtsCts);
  ASSERT_TRUE(set.ok());
  struct Case {
    const char* name;
    void (*change)(SerialDCB&);
    bool kept;
  };
  const Case cases[] = {
      {"unchanged", [](SerialDCB&) {}, true},
      {"another speed", [](SerialDCB& d) { d.BaudRate = 115384; }, false},
      {"another byte size", [](SerialDCB& d) { d.ByteSize = 7; }, false},
      {"another parity", [](SerialDCB& d) { d.Parity = 0; }, false},
      {"another stop bits", [](SerialDCB& d) { d.StopBits = 1; }, false},
      {"fBinary dropped", [](SerialDCB& d) { d.flags &= ~kDcbBinary; }, false},
      {"fParity dropped", [](SerialDCB& d) { d.flags &= ~kDcbParity; }, false},
      {"CTS flow dropped", [](SerialDCB& d) { d.flags &= ~kDcbOutxCtsFlow; }, false},
      {"DTR control changed", [](SerialDCB& d) { d.flags ^= 3u << kDcbDtrControlShift; }, false},
      {"fOutX set", [](SerialDCB& d) { d.flags |= kDcbOutX; }, false},
      {"fInX set", [](SerialDCB& d) { d.flags |= kDcbInX; }, false},
      {"RTS control changed", [](SerialDCB& d) { d.flags ^= 1u << kDcbRtsControlShift; }, false},
      // Outside the mask: drivers may report these as they like.
      {"DSR flow set", [](SerialDCB& d) { d.flags |= kDcbOutxDsrFlow; }, true},
      {"DSR sensitivity set", [](SerialDCB& d) { d.flags |= kDcbDsrSensitivity; }, true},
      {"TX continue set", [](SerialDCB& d) { d.flags |= kDcbTXContinueOnXoff; }, true},
      {"abort on error set", [](SerialDCB& d) { d.flags |= kDcbAbortOnError; }, true},
      {"fNull and fErrorChar set", [](SerialDCB& d) { d.flags |= kDcbNull | kDcbErrorChar; }, true},
      {"other limits and characters",
       [](SerialDCB& d) {
         d.XonLim = 2048;
         d.XoffLim = 512;
         d.XonChar = 1;
         d.EofChar = 26;
       },
       true},
  };
  for (const auto& c : cases) {
    SerialDCB got = *set;
    c.change(got);
    EXPECT_EQ(dcbKept(*set, got), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace kv::platform
