// The serial port's shared error values and the pure Windows rules: COM names, the DCB built from
// the line settings, and the comparison of a DCB read back from the driver.
#include <charconv>
#include <cstdint>

#include "platform/serial_port.h"

namespace kv::platform {

const Error kSerialRefused = Error::sentinel("o adaptador recusou a configuração serial solicitada");
const Error kSerialSpeedRange = Error::sentinel("velocidade serial fora da faixa");
const Error kSerialClosed = Error::sentinel("io: read/write on closed pipe");
const Error kBadComName = Error::sentinel("informe uma porta COM válida, como COM1 ou COM12");
const Error kFiveDataTwoStop = Error::sentinel("o Windows não admite 5 bits de dados com 2 bits de parada");

namespace {

bool startsWithCom(std::string_view name) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return name.size() >= 3 && up(name[0]) == 'C' && up(name[1]) == 'O' && up(name[2]) == 'M';
}

}  // namespace

Result<std::string> comDevice(std::string_view name) {
  if (name.size() <= 3 || !startsWithCom(name)) return kBadComName;
  const std::string_view digits = name.substr(3);
  if (digits.front() == '0') return kBadComName;
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kBadComName;
  return std::string("\\\\.\\COM") + std::string(digits);
}

Result<SerialDCB> serialDCB(const SerialMode& mode, SerialFlow flow) {
  if (mode.baudRate < 1 || mode.baudRate > int64_t{UINT32_MAX}) return kSerialSpeedRange;
  if (mode.dataBits == 5 && mode.stopBits == SerialStopBits::kTwo) return kFiveDataTwoStop;
  SerialDCB dcb;
  dcb.BaudRate = static_cast<uint32_t>(mode.baudRate);
  uint32_t flags = kDcbBinary;
  if (mode.parity != SerialParity::kNone) flags |= kDcbParity;
  if (flow == SerialFlow::kRtsCts) flags |= kDcbOutxCtsFlow;
  flags |= (mode.dtr ? kDtrControlEnable : kDtrControlDisable) << kDcbDtrControlShift;
  if (flow == SerialFlow::kXonXoff) flags |= kDcbOutX | kDcbInX;
  uint32_t rts = mode.rts ? kRtsControlEnable : kRtsControlDisable;
  if (flow == SerialFlow::kRtsCts) rts = kRtsControlHandshake;
  flags |= rts << kDcbRtsControlShift;
  dcb.flags = flags;
  dcb.XonLim = 128;
  dcb.XoffLim = 128;
  dcb.ByteSize = static_cast<uint8_t>(mode.dataBits);
  dcb.Parity = static_cast<uint8_t>(mode.parity);
  dcb.StopBits = static_cast<uint8_t>(mode.stopBits);
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

bool dcbKept(const SerialDCB& set, const SerialDCB& got) {
  return got.BaudRate == set.BaudRate && got.ByteSize == set.ByteSize && got.Parity == set.Parity &&
         got.StopBits == set.StopBits && (got.flags & kDcbCheckedFlags) == (set.flags & kDcbCheckedFlags);
}

}  // namespace kv::platform
