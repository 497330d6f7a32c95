// Shared transport error identities.
#include "transport/errors.h"

#include "platform/tcp.h"

namespace kv::transport {

const Error kNoSFTPChannel = Error::sentinel("this session has no SFTP channel");
const Error kClosedPipe = Error::sentinel("io: read/write on closed pipe");
const Error kNetClosed = Error::sentinel("use of closed network connection");
const Error kExitMissing = Error::sentinel("remote command exited without exit status");
const Error kNetworkOp = Error::sentinel("network operation failed");
const Error kNameResolution = Error::sentinel("name resolution failed");

Error fromPlatformTcp(const Error& err) {
  if (err.is(platform::tcperr::closed())) return kNetClosed;
  if (err.is(platform::tcperr::network())) return Error::withIdentity(kNetworkOp, err.text());
  if (err.is(platform::tcperr::lookup())) return Error::withIdentity(kNameResolution, err.text());
  return err;
}

bool IsInterruptedSSH(const Error& err) {
  for (const Error* id : {&kExitMissing, &kNetworkOp, &kNameResolution, &kEOF, &kUnexpectedEOF, &kNetClosed}) {
    if (err.is(*id)) return true;
  }
  return false;
}

bool IsInterruptedSSH(const Status& status) { return !status.ok() && IsInterruptedSSH(status.error()); }

}  // namespace kv::transport
