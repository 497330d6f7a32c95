// The line settings of a serial profile, checked in the order the user should fix them.
#include "transport/serial/serial.h"

namespace kv::transport::serial {

const Error kNoSerialDevice = Error::sentinel("informe a porta serial");
const Error kBadFlowControl = Error::sentinel("controle de fluxo serial inválido");
const Error kManualRTS = Error::sentinel("RTS manual incompatível com controle RTS/CTS");
const Error kBadSpeedOrBits = Error::sentinel("velocidade ou bits de dados inválidos");
const Error kBadStopBits = Error::sentinel("bits de parada inválidos");
const Error kBadParity = Error::sentinel("paridade serial inválida");

// Any other text, even a misspelling, means no flow control here, so serialMode must run first to
// refuse unknown names, as openSerial does.
platform::SerialFlow serialFlow(const std::string& flowControl) {
  if (flowControl == "rtscts") return platform::SerialFlow::kRtsCts;
  if (flowControl == "xonxoff") return platform::SerialFlow::kXonXoff;
  return platform::SerialFlow::kNone;
}

Result<platform::SerialMode> serialMode(const Config& config) {
  using platform::SerialParity;
  // A name is needed even with an identity: it is the port the profile was bound on.
  if (config.serialDevice.empty()) return kNoSerialDevice;
  const std::string& flow = config.flowControl;
  // RTS cannot be set by hand while the flow control drives it. The reverse order of these two
  // checks would give the same results, as "rtscts" is a known name.
  if (flow == "rtscts" && config.serialRTS) return kManualRTS;
  if (flow != "" && flow != "none" && flow != "xonxoff" && flow != "rtscts") return kBadFlowControl;

  // Zero means unset and takes the default, giving 9600 8N1. Negative values are not replaced and
  // fail the checks below.
  const int64_t baud = config.baudRate == 0 ? 9600 : config.baudRate;
  const int64_t dataBits = config.dataBits == 0 ? 8 : config.dataBits;
  const int64_t stopBits = config.stopBits == 0 ? 1 : config.stopBits;
  // Speed has no upper limit here: 1 << 40 passes and is left for the port to refuse.
  if (baud < 1 || dataBits < 5 || dataBits > 8) return kBadSpeedOrBits;
  if (stopBits != 1 && stopBits != 2) return kBadStopBits;

  SerialParity parity;
  const std::string& p = config.parity;
  // Names are matched exactly, so "Even" is refused.
  if (p.empty() || p == "none") {
    parity = SerialParity::kNone;
  } else if (p == "odd") {
    parity = SerialParity::kOdd;
  } else if (p == "even") {
    parity = SerialParity::kEven;
  } else if (p == "mark") {
    parity = SerialParity::kMark;
  } else if (p == "space") {
    parity = SerialParity::kSpace;
  } else {
    return kBadParity;
  }

  platform::SerialMode mode;
  mode.baudRate = baud;
  // The cast loses nothing, as the value is between 5 and 8 by now.
  mode.dataBits = static_cast<int>(dataBits);
  mode.parity = parity;
  mode.stopBits = stopBits == 2 ? platform::SerialStopBits::kTwo : platform::SerialStopBits::kOne;
  mode.dtr = config.serialDTR;
  mode.rts = config.serialRTS;
  return mode;
}

}  // namespace kv::transport::serial
