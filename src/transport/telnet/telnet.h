// The "telnet" session kind: a terminal on a Telnet server over plain TCP. The connection never
// starts a negotiation itself; it answers the server's requests (see Negotiator), strips commands
// from the output and translates Enter as the profile says.
#pragma once

#include <memory>

#include "platform/tcp.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::transport::telnet {

// Dials config.host:config.port (the port as given) within 15 seconds under `ctx`; the dial's error
// is returned as it is. Nothing is sent until the server asks. The connection closes itself when
// `ctx` ends.
Result<std::shared_ptr<Connection>> openTelnet(const ContextPtr& ctx, const Config& config);

// The connection over an already connected stream, with config.cols × config.rows (each 1..65535)
// and config.telnetEnter. Read: data bytes with commands removed, kEOF at the server's end,
// kNetClosed after Close; Write: Enter translated, 255 doubled, one stream write, the caller's
// count; Resize: 1..65535 each (kTerminalSize), sent by NAWS once agreed; Wait: at once, no error;
// Close: ends the stream; Files: kNoSFTPChannel. A null `ctx` means no context to follow.
std::shared_ptr<Connection> newTelnetConnection(std::shared_ptr<platform::TcpStream> stream, const Config& config,
                                                const ContextPtr& ctx);

}  // namespace kv::transport::telnet
