// The line-settings check: its order (the first problem of a profile is the one reported), the
// defaults, and the mode handed to the port.
#include <gtest/gtest.h>

#include "transport/serial/serial.h"

namespace kv::transport::serial {
namespace {

using platform::SerialParity;
using platform::SerialStopBits;

// A profile that passes serialMode as it stands, so a test case fails only through what it
// changes.
Config line(std::string device = "COM3") {
  Config c;
  c.kind = "serial";
  c.serialDevice = std::move(device);
  return c;
}

// Most cases break a single rule. Those with "before" in their name break two or more, and the
// expected text shows which check must run first; moving a check in serialMode changes the error
// they get.
TEST(SerialMode, ChecksInOrder) {
  struct Case {
    const char* name;
    Config config;
    const char* error;
  };
  auto with = [](auto change) {
    Config c = line();
    change(c);
    return c;
  };
  const Case cases[] = {
      // Everything wrong at once: the device name comes first, even with an identity.
      {"no device", with([](Config& c) {
         // The identity is set to show that it does not stand in for the missing device name.
         c.serialDevice.clear();
         c.serialIdentity = "0403:6001:A1";
         c.flowControl = "bogus";
         c.baudRate = -1;
       }),
       "informe a porta serial"},
      {"manual RTS with RTS/CTS before bad numbers", with([](Config& c) {
         // The speed is wrong too, but flow control is checked ahead of the numbers, so the RTS
         // conflict is reported.
         c.flowControl = "rtscts";
         c.serialRTS = true;
         c.baudRate = -1;
       }),
       "RTS manual incompatível com controle RTS/CTS"},
      {"unknown flow control before bad numbers", with([](Config& c) {
         // Names are case-sensitive: "RTSCTS" is unknown, not hardware flow control.
         c.flowControl = "RTSCTS";
         c.dataBits = 9;
       }),
       "controle de fluxo serial inválido"},
      {"hardware flow spelled otherwise", with([](Config& c) { c.flowControl = "hardware"; }),
       "controle de fluxo serial inválido"},
      {"negative baud rate", with([](Config& c) { c.baudRate = -9600; }), "velocidade ou bits de dados inválidos"},
      {"4 data bits", with([](Config& c) { c.dataBits = 4; }), "velocidade ou bits de dados inválidos"},
      {"9 data bits before bad stop bits", with([](Config& c) {
         // Data bits share a check with the speed, and that check comes before the one for stop
         // bits.
         c.dataBits = 9;
         c.stopBits = 3;
       }),
       "velocidade ou bits de dados inválidos"},
      {"3 stop bits before bad parity", with([](Config& c) {
         // Parity is checked last, so its error appears only when everything else is right.
         c.stopBits = 3;
         c.parity = "bogus";
       }),
       "bits de parada inválidos"},
      {"negative stop bits", with([](Config& c) { c.stopBits = -1; }), "bits de parada inválidos"},
      {"parity in capitals", with([](Config& c) { c.parity = "Even"; }), "paridade serial inválida"},
      {"unknown parity", with([](Config& c) { c.parity = "high"; }), "paridade serial inválida"},
  };
  for (const auto& c : cases) {
    auto m = serialMode(c.config);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().text(), c.error) << c.name;
  }
}

// Each case compares the whole mode, so a field that should have kept its default is checked along
// with those the case sets.
TEST(SerialMode, DefaultsAndValues) {
  struct Case {
    const char* name;
    Config config;
    platform::SerialMode want;
  };
  auto with = [](auto change) {
    Config c = line();
    change(c);
    return c;
  };
  const Case cases[] = {
      {"all zero: 9600 8N1", line(), {9600, 8, SerialParity::kNone, SerialStopBits::kOne, false, false}},
      {"everything set",
       with([](Config& c) {
         // Every setting differs from its default, so a value that is not carried over to the mode
         // shows up. Manual RTS is allowed here because the flow control is "xonxoff".
         c.baudRate = 250000;
         c.dataBits = 7;
         c.stopBits = 2;
         c.parity = "mark";
         c.serialDTR = true;
         c.serialRTS = true;
         c.flowControl = "xonxoff";
       }),
       {250000, 7, SerialParity::kMark, SerialStopBits::kTwo, true, true}},
      {"5 data bits, odd",
       with([](Config& c) {
         // The lowest accepted count; 4 is refused in the test above.
         c.dataBits = 5;
         c.parity = "odd";
       }),
       {9600, 5, SerialParity::kOdd, SerialStopBits::kOne, false, false}},
      {"even",
       with([](Config& c) { c.parity = "even"; }),
       {9600, 8, SerialParity::kEven, SerialStopBits::kOne, false, false}},
      {"space, none spelled out",
       with([](Config& c) {
         // "none" must be accepted just like an empty flow control.
         c.parity = "space";
         c.flowControl = "none";
       }),
       {9600, 8, SerialParity::kSpace, SerialStopBits::kOne, false, false}},
      {"RTS/CTS with DTR",
       with([](Config& c) {
         // Only manual RTS conflicts with RTS/CTS; DTR stays free, so the mode has dtr true and
         // rts false.
         c.flowControl = "rtscts";
         c.serialDTR = true;
       }),
       {9600, 8, SerialParity::kNone, SerialStopBits::kOne, true, false}},
      // Baud rates past 32 bits are the port's to refuse.
      {"huge baud rate",
       with([](Config& c) { c.baudRate = int64_t{1} << 40; }),
       {int64_t{1} << 40, 8, SerialParity::kNone, SerialStopBits::kOne, false, false}},
  };
  for (const auto& c : cases) {
    auto m = serialMode(c.config);
    // Stops before the comparison below, which would otherwise read a value that is not there.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv::transport::serial
