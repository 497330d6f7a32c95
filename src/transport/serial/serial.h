// The "serial" session kind: the port listing for the front end's picker, USB adapters found by
// their identity (vendor id, product id, serial number) whatever name the system gave them, the
// line settings check, and the port as a Connection.
//
// Every function that looks at the machine's ports takes the enumerator; the overloads without one
// use the system's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/serial_enum.h"
#include "platform/serial_port.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::transport::serial {

// One port as the front end sees it.
struct SerialDevice {
  std::string path;      // the system's port name
  std::string product;   // USB product text; empty for other ports
  std::string identity;  // "VID:PID:SERIAL"; empty when the adapter cannot be identified

  bool operator==(const SerialDevice&) const = default;
};

extern const Error kNoSerialDevice;    // "informe a porta serial"
extern const Error kBadFlowControl;    // "controle de fluxo serial inválido"
extern const Error kManualRTS;         // "RTS manual incompatível com controle RTS/CTS"
extern const Error kBadSpeedOrBits;    // "velocidade ou bits de dados inválidos"
extern const Error kBadStopBits;       // "bits de parada inválidos"
extern const Error kBadParity;         // "paridade serial inválida"
extern const Error kUSBUnavailable;    // "não foi possível identificar o adaptador USB": the prefix of the cause
extern const Error kAdapterMissing;    // "adaptador USB vinculado ausente. Reconecte o dispositivo ou edite o perfil"
extern const Error kAdapterAmbiguous;  // "mais de uma porta tem a mesma identidade USB. Selecione a porta manualmente"
extern const Error kAdapterChanged;    // "o adaptador USB mudou durante a conexão"

// The identity of a USB port: its vendor id and product id each exactly 4 characters, the vendor
// id not "0000", and a serial number (used as reported, not trimmed) that is not blank and holds no
// control character. "" otherwise, and for ports that are not USB.
std::string usbIdentity(const platform::SerialPortInfo& port);

// The port names, in ascending byte order; the enumerator's error.
Result<std::vector<std::string>> ListSerialPorts(platform::SerialEnumerator& ports);
Result<std::vector<std::string>> ListSerialPorts();
// One record per name, in the given order, with the USB details of known USB ports. An enumeration
// error leaves the details empty.
std::vector<SerialDevice> DescribeSerialPorts(const std::vector<std::string>& names, platform::SerialEnumerator& ports);
std::vector<SerialDevice> DescribeSerialPorts(const std::vector<std::string>& names);

// The USB ports that have a name.
Result<std::vector<SerialDevice>> serialUSBDevices(platform::SerialEnumerator& ports);
// The name of the one USB port whose identity equals `identity` exactly: kAdapterMissing for none,
// kAdapterAmbiguous for several, kUSBUnavailable around an enumeration error.
Result<std::string> serialDevicePath(const std::string& identity, platform::SerialEnumerator& ports);

// The line settings of `config`, checked in this order: a device name (kNoSerialDevice), the flow
// control ("", "none", "xonxoff", "rtscts"; kManualRTS for "rtscts" with SerialRTS, else
// kBadFlowControl), the defaults 9600 baud, 8 data bits, 1 stop bit, then kBadSpeedOrBits (baud
// below 1, data bits outside 5..8), kBadStopBits (not 1 or 2), kBadParity ("", "none", "odd",
// "even", "mark", "space").
Result<platform::SerialMode> serialMode(const Config& config);
// The flow control of an accepted FlowControl text.
platform::SerialFlow serialFlow(const std::string& flowControl);

// Opens config.serialDevice with `mode`: the platform's name and settings checks, the open, then,
// when config.serialIdentity is set, the identity resolved again (kAdapterChanged unless it still
// names the same port, compared without regard to case), then the settings applied and read back.
// Whatever was opened is closed on failure.
Result<std::unique_ptr<platform::SerialPort>> openSerialPort(const platform::SerialMode& mode, const Config& config,
                                                             platform::SerialEnumerator& ports);

// The serial transport: serialMode (its error unwrapped); with an identity, the device becomes
// serialDevicePath(identity) (its error unwrapped); an ended `ctx` gives its error; openSerialPort
// with failures as "falha na abertura de <device>: <cause>". The connection closes itself when
// `ctx` ends.
Result<std::shared_ptr<Connection>> openSerial(const ContextPtr& ctx, const Config& config,
                                               platform::SerialEnumerator& ports);
Result<std::shared_ptr<Connection>> openSerial(const ContextPtr& ctx, const Config& config);

// The Connection over an open, configured port. Read: bytes as they arrive, polling through idle
// waits until the connection is finished, then kEOF (or the error that finished it). Write: all
// bytes, retried until written; an error or a write that moves nothing (kShortWrite) finishes the
// connection. Resize: checks 1..65535 only. Wait: until finished; the error that finished it (none
// for Close or the end of `ctx`). Close: finishes; the port's close error. Files: kNoSFTPChannel.
std::shared_ptr<Connection> serialConnection(const ContextPtr& ctx, std::unique_ptr<platform::SerialPort> port);

}  // namespace kv::transport::serial
