// The error identities of the SFTP client and the mapping from status codes to them.
#include <fmt/format.h>

#include "sftp/types.h"
#include "sftp/wire.h"

namespace kv::sftp {

// Defines the fixed error identities that callers test for with is(), and turns a status code plus
// its text into an Error. The code indexes a table of these identities, so the order of the table
// is part of the mapping. A non-empty message replaces the text but keeps the identity.
const Error kEOF = Error::sentinel("end of file");
const Error kNoSuchFile = Error::sentinel("does not exist");
const Error kPermissionDenied = Error::sentinel("permission denied");
const Error kFailure = Error::sentinel("failure");
const Error kBadMessage = Error::sentinel("bad message");
const Error kNoConnection = Error::sentinel("no connection");
const Error kConnectionLost = Error::sentinel("connection lost");
const Error kOpUnsupported = Error::sentinel("operation unsupported");
const Error kClosed = Error::sentinel("sftp: client closed");
const Error kProtocolError = Error::sentinel("sftp: protocol error");

namespace wire {

Error statusError(std::uint32_t code, std::string_view message) {
  static const Error* const kByCode[] = {nullptr,        &kEOF,         &kNoSuchFile,     &kPermissionDenied, &kFailure,
                                         &kBadMessage,   &kNoConnection, &kConnectionLost, &kOpUnsupported};
  // Code 0 is in range but has no identity, so it falls through like an unknown code: with an
  // empty message, 77 gives "sftp: status 77".
  if (code < std::size(kByCode) && kByCode[code] != nullptr) {
    const Error& id = *kByCode[code];
    return message.empty() ? id : Error::withIdentity(id, std::string(message));
  }
  if (message.empty()) return Error(fmt::format("sftp: status {}", code));
  return Error(std::string(message));
}

}  // namespace wire
}  // namespace kv::sftp
