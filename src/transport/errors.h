// Error identities shared by every transport. End of stream is kv::kEOF (util/io.h): Read reports
// the end of the terminal output with it and the host treats it as a normal end. Transports tag
// their failures with these identities (Error::withIdentity or by wrapping) so the host can tell an
// interrupted connection from a refused or failed one.
#pragma once

#include "util/io.h"
#include "util/result.h"

namespace kv::transport {

using kv::kEOF;            // "EOF"
using kv::kUnexpectedEOF;  // "unexpected EOF"

// Returned unchanged by every Files() of a transport without SFTP, so callers may compare.
extern const Error kNoSFTPChannel;  // "this session has no SFTP channel"
// Input or output on a pipe or terminal that has been closed.
extern const Error kClosedPipe;  // "io: read/write on closed pipe"
// A socket used after it was closed locally.
extern const Error kNetClosed;  // "use of closed network connection"
// The SSH library saw the remote command end without an exit status or signal.
extern const Error kExitMissing;  // "remote command exited without exit status"
// Identities only (give the error its own text): a failed network operation (dial, read, write on
// a socket) and a failed host-name resolution.
extern const Error kNetworkOp;
extern const Error kNameResolution;

// A failure of the platform's TCP layer under these identities, its text unchanged: closed →
// kNetClosed, network → kNetworkOp, look-up → kNameResolution; anything else as it is.
Error fromPlatformTcp(const Error& err);

// True when `err` is or wraps one of: kExitMissing, kNetworkOp, kNameResolution, kEOF,
// kUnexpectedEOF, kNetClosed — the connection was cut rather than refused or failed locally.
bool IsInterruptedSSH(const Error& err);
bool IsInterruptedSSH(const Status& status);

}  // namespace kv::transport
