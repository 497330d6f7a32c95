// Serial ports: line settings, the open port (read with a short idle wait, write with a time limit,
// close that cancels transfers in flight) and the pure rules of the Windows side (COM names, the
// device control block and its read-back) kept here so they are tested on every platform.
//
// Windows: an overlapped COM handle configured through a DCB that is written and read back.
// POSIX: a character device under /dev configured through termios (termios2 for any speed) and
// read back; modem lines through TIOCMBIS/TIOCMBIC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::platform {

// Codes as the DCB has them.
enum class SerialParity : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class SerialStopBits : uint8_t { kOne = 0, kTwo = 2 };
enum class SerialFlow { kNone, kRtsCts, kXonXoff };

// Validated line settings (see transport::serial::serialMode).
struct SerialMode {
  int64_t baudRate = 9600;
  int dataBits = 8;
  SerialParity parity = SerialParity::kNone;
  SerialStopBits stopBits = SerialStopBits::kOne;
  bool dtr = false;  // raise DTR when the port opens
  bool rts = false;  // raise RTS when the port opens (never with kRtsCts)

  bool operator==(const SerialMode&) const = default;
};

// A read waits at most this long for the first byte; a write gives up after kSerialWriteLimitMs.
inline constexpr int kSerialReadIdleMs = 250;
inline constexpr int kSerialWriteLimitMs = 5000;

// "o adaptador recusou a configuração serial solicitada": the device did not keep the settings.
extern const Error kSerialRefused;
// "velocidade serial fora da faixa": a baud rate outside 1..4294967295.
extern const Error kSerialSpeedRange;

// An open port. read() and write() may run at the same time on two threads; close() from any
// thread, any time: it makes transfers in flight return, waits for them and releases the device.
class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  virtual ~SerialPort() = default;  // closes the port

  // Applies the settings given at open and reads them back: kSerialRefused when the device did not
  // keep them. Call once, before any transfer.
  virtual Status configure() = 0;
  // What is buffered, at once; else waits up to kSerialReadIdleMs for the first byte and returns
  // 0 when none came. An error when the line is gone; the closed-pipe error after close().
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Writes for at most kSerialWriteLimitMs; the count written (short, or 0, when the line did not
  // take the rest in time). The closed-pipe error after close().
  virtual Result<std::size_t> write(std::span<const char> data) = 0;
  // Cancels the transfers in flight, waits for them and releases the device; the release's error.
  // Later calls do nothing.
  virtual Status close() = 0;
};

// The closed-pipe error a transfer gets after close(): "io: read/write on closed pipe".
extern const Error kSerialClosed;

// Checks the port name and the settings, then opens the device for exclusive use; nothing is
// applied to the line until configure(). Windows: comDevice(name), serialDCB(mode, flow), CreateFile
// for overlapped I/O without sharing. POSIX: serialDeviceFile(name), the termios settings, open
// (no controlling terminal, exclusive).
Result<std::unique_ptr<SerialPort>> openSerialPort(const std::string& name, const SerialMode& mode, SerialFlow flow);

#if !defined(_WIN32)
// "informe um dispositivo serial válido, como /dev/ttyS0 ou /dev/ttyUSB0".
extern const Error kBadSerialDevice;
// The device a POSIX port name opens: `name` must be absolute and resolve (symbolic links such
// as /dev/serial/by-id/... followed) to a character device under /dev; the resolved path.
// kBadSerialDevice otherwise; the system's error when the name does not resolve.
Result<std::string> serialDeviceFile(const std::string& name);
#endif

// ---- Windows rules, pure ----

// "informe uma porta COM válida, como COM1 ou COM12".
extern const Error kBadComName;
// "o Windows não admite 5 bits de dados com 2 bits de parada".
extern const Error kFiveDataTwoStop;

// \\.\COM<n> for a name of more than 3 characters: "COM" in any case, then a decimal number that
// fits in 32 bits and does not start with 0. kBadComName otherwise.
Result<std::string> comDevice(std::string_view name);

// The DCB's flag word: bit positions of its bit fields, least significant first.
inline constexpr uint32_t kDcbBinary = 1u << 0;
inline constexpr uint32_t kDcbParity = 1u << 1;
inline constexpr uint32_t kDcbOutxCtsFlow = 1u << 2;
inline constexpr uint32_t kDcbOutxDsrFlow = 1u << 3;
inline constexpr int kDcbDtrControlShift = 4;  // 2 bits
inline constexpr uint32_t kDcbDsrSensitivity = 1u << 6;
inline constexpr uint32_t kDcbTXContinueOnXoff = 1u << 7;
inline constexpr uint32_t kDcbOutX = 1u << 8;
inline constexpr uint32_t kDcbInX = 1u << 9;
inline constexpr uint32_t kDcbErrorChar = 1u << 10;
inline constexpr uint32_t kDcbNull = 1u << 11;
inline constexpr int kDcbRtsControlShift = 12;  // 2 bits
inline constexpr uint32_t kDcbAbortOnError = 1u << 14;
// The flags a read-back must return unchanged: fBinary, fParity, fOutxCtsFlow, fDtrControl, fOutX,
// fInX, fRtsControl.
inline constexpr uint32_t kDcbCheckedFlags = 0x3337;

inline constexpr uint32_t kDtrControlDisable = 0, kDtrControlEnable = 1;
inline constexpr uint32_t kRtsControlDisable = 0, kRtsControlEnable = 1, kRtsControlHandshake = 2;

// The 28-byte device control block, field for field; `flags` packs the bit fields.
struct SerialDCB {
  uint32_t DCBlength = 28;
  uint32_t BaudRate = 0;
  uint32_t flags = 0;
  uint16_t wReserved = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;
  uint8_t StopBits = 0;
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t wReserved1 = 0;

  bool operator==(const SerialDCB&) const = default;
};
static_assert(sizeof(SerialDCB) == 28);

// The DCB for `mode`: binary, parity checking when there is parity, RTS/CTS or XON/XOFF, DTR and
// RTS as asked. kSerialSpeedRange for a baud rate outside 32 bits, kFiveDataTwoStop for 5 data bits
// with 2 stop bits.
Result<SerialDCB> serialDCB(const SerialMode& mode, SerialFlow flow);

// True when the DCB read back after setting `set` kept its speed, byte size, parity, stop bits and
// the flags under kDcbCheckedFlags.
bool dcbKept(const SerialDCB& set, const SerialDCB& got);

}  // namespace kv::platform
