// Socket plumbing of the SSH transport: the TCP dial to the first hop (name look-up that a context can
// abandon, connect time-out, keep-alive, no Nagle), the socket pairs that carry inner hops, and
// non-blocking reads and writes that never raise SIGPIPE. The only file of the SSH transport that
// speaks to the OS socket API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "util/context.h"
#include "util/fdwait.h"
#include "util/result.h"

namespace kv::transport::ssh::net {

// Poll event bits for ssh_event_add_fd.
extern const short kPollIn;
extern const short kPollOut;
extern const short kPollHup;
extern const short kPollErr;

struct Dialed {
  UniqueFd fd;         // connected, non-blocking, close-on-exec
  std::string remote;  // the peer's address, "ip:port" or "[ip]:port"
};

// Resolves `host` and connects to the first address that answers within `timeout` (each). The
// look-up runs on a helper thread so an ended `ctx` abandons it at once. Errors carry kNameResolution
// ("dial tcp: lookup <host>: ...") or kNetworkOp ("dial tcp <address>: connect: ...",
// "... i/o timeout"); an ended context gives its own error. TCP_NODELAY and a 30-second TCP
// keep-alive are set on the result.
Result<Dialed> dialTCP(Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout);

// A connected pair of stream sockets, both non-blocking and close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> socketPair();

// Ends both directions of a socket without closing the descriptor (safe while another thread polls
// it: that thread sees the end and releases the descriptor itself).
void shutdownBoth(int fd);
// Ends our sending direction: the peer reads end of file after the bytes already sent.
void shutdownWrite(int fd);

enum class Io { kDone, kWouldBlock, kEnd, kError };
struct IoResult {
  Io state;
  std::size_t n = 0;  // bytes moved when kDone
};
// One non-blocking read or write on a socket. kEnd: the peer closed (read) or the socket can no
// longer send (write).
IoResult readSome(int fd, char* buf, std::size_t n);
IoResult writeSome(int fd, const char* buf, std::size_t n);

// True when `text` is an IPv6 address literal (no brackets, no zone).
bool isIPv6Literal(const std::string& text);

// The address of a connected socket's peer, "ip:port" or "[ip]:port"; "" when unknown.
std::string peerAddress(int fd);

}  // namespace kv::transport::ssh::net
