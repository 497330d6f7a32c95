// The socket calls of the SSH transport, whose sockets go to libssh (which polls them itself): the
// socket pairs that carry inner hops, non-blocking reads and writes that never raise SIGPIPE,
// shutdowns, addresses, IP literals and the listening sockets of forwarded ports. Sockets are
// util's UniqueFd handles. Failures come back as a kind the caller acts on and the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/fdwait.h"

namespace kv::platform {

using Socket = UniqueFd::Handle;

// Poll event bits for ssh_event_add_fd.
extern const short kSockPollIn;
extern const short kSockPollOut;
extern const short kSockPollHup;
extern const short kSockPollErr;

enum class SockErr {
  kNone,
  kWouldBlock,   // EAGAIN / WSAEWOULDBLOCK
  kInterrupted,  // EINTR: try again
  kReset,        // the peer reset the connection
  kShutdown,     // the socket was shut down locally
  kPipe,         // writing to a socket that can no longer send
  kAborted,      // accept: that one connection is gone (ECONNABORTED, EPROTO)
  kResources,    // accept: out of descriptors or memory, the connection stays queued
  kOther
};

struct SockResult {
  std::size_t n = 0;               // bytes moved (recv: 0 with kNone is the end of the stream)
  SockErr err = SockErr::kNone;
  int code = 0;                    // the system's error number when err != kNone
};

// The system's text for an error number, lower-case first letter ("connection refused").
std::string socketErrorText(int code);

// A connected pair of stream sockets, both non-blocking and not inherited by child processes.
// On failure: false and `code`.
bool makeSocketPair(Socket out[2], int& code);
void shutdownSocket(Socket s, bool writeOnly);
SockResult socketRecv(Socket s, char* buf, std::size_t n);
SockResult socketSend(Socket s, const char* buf, std::size_t n);
// The pending error number of a socket (SO_ERROR), or the error of asking for it.
int socketPendingError(Socket s);
// A second handle of the same socket, non-inheritable, for a library that closes its own;
// kNoOsHandle and `code` on failure.
Socket duplicateSocket(Socket s, int& code);

// "ip:port" or "[ip]:port"; "" when unknown.
std::string socketPeerAddress(Socket s);
// The TCP stack's smoothed round-trip time of a connected TCP socket in microseconds; 0 when the
// socket is not TCP (a socket pair), the system does not say, or (on Windows, whose socket pairs
// are loopback connections) the peer is a loopback or IPv4-mapped address.
std::uint32_t socketRoundTripMicros(Socket s);

// IP literals: 4 or 16 network-order bytes. parse: false when `text` is not a literal of that
// family (no brackets, no zone).
bool parseIpLiteral(const std::string& text, bool v6, std::uint8_t* out);
std::string formatIpLiteral(bool v6, const std::uint8_t* bytes);

// A non-blocking listening TCP socket on the address (SO_REUSEADDR; IPv6 only for an IPv6
// address). On failure kNoOsHandle, `step` ("socket", "bind", "listen", "getsockname") and `code`;
// else the socket and `bound` ("ip:port" with the real port).
Socket listenTcp(bool v6, const std::uint8_t* ip, std::uint16_t port, std::string& bound, const char*& step,
                 int& code);
// One accept on a listening socket: the new socket (non-blocking, non-inheritable, TCP_NODELAY)
// and its peer, or kNoOsHandle and the failure in `res`.
Socket acceptTcp(Socket listener, std::string& peer, SockResult& res);

}  // namespace kv::platform
