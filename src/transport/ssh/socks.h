// The server side of a SOCKS5 CONNECT without authentication, for dynamic forwards. It reads the
// request from the accepted socket with exact reads, so whatever the client sends after it stays in
// the socket for the copy that follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/context.h"
#include "util/fdwait.h"
#include "util/result.h"

namespace kv::transport::ssh {

inline constexpr uint8_t kSocksSucceeded = 0;
inline constexpr uint8_t kSocksGeneralFailure = 1;
inline constexpr uint8_t kSocksConnectionRefused = 5;
inline constexpr uint8_t kSocksCommandNotSupported = 7;
inline constexpr uint8_t kSocksAddressNotSupported = 8;

extern const Error kSocksBadGreeting;     // "invalid SOCKS5 greeting"
extern const Error kSocksNoMethod;        // "SOCKS5 authentication method unsupported"
extern const Error kSocksBadRequest;      // "invalid SOCKS5 request"
extern const Error kSocksNotConnect;      // "only SOCKS5 TCP CONNECT is supported"
extern const Error kSocksEmptyDomain;     // "empty SOCKS5 domain"
extern const Error kSocksBadAddressType;  // "unsupported SOCKS5 address type"

// Negotiates on the connected non-blocking socket `fd` within `limit` from now; `ctx` ending (or
// net::shutdownBoth from another thread) also ends it. Returns the checked target "host:port" or
// "[host]:port". Refusals write the matching reply first; read errors (kEOF, kUnexpectedEOF, the
// time limit, the context's error) write nothing more. The limit covers only the negotiation: no
// deadline is left on the socket.
Result<std::string> socksRequest(Context& ctx, UniqueFd::Handle fd, Clock::duration limit = std::chrono::seconds(15));

// Writes the 10-byte reply 05 <code> 00 01 00000000 0000 (bounded by a 15-second wait).
Status socksReply(UniqueFd::Handle fd, uint8_t code);

}  // namespace kv::transport::ssh
