// Socket plumbing of the SSH transport: the TCP dial to the first hop (name look-up that a context can
// abandon, connect time-out, keep-alive, no Nagle), the socket pairs that carry inner hops,
// non-blocking reads and writes that never raise SIGPIPE, IP literals, and the local listener of
// forwarded ports. Socket handles are util's UniqueFd handles; the OS calls are the platform's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// The platform's TCP dial (look-up and connects together within `timeout`, abandoned at once when
// `ctx` ends) with a 30-second TCP keep-alive. Errors carry kNameResolution ("dial tcp: lookup
// <host>: ...") or kNetworkOp ("dial tcp <address>: connect: ...", "... i/o timeout"); an ended
// context gives its own error.
Result<Dialed> dialTCP(Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout);

// A connected pair of stream sockets, both non-blocking and close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> socketPair();

// Ends both directions of a socket without closing the descriptor (safe while another thread polls
// it: that thread sees the end and releases the descriptor itself).
void shutdownBoth(UniqueFd::Handle fd);
// Ends our sending direction: the peer reads end of file after the bytes already sent.
void shutdownWrite(UniqueFd::Handle fd);

enum class Io { kDone, kWouldBlock, kEnd, kError };
struct IoResult {
  Io state;
  std::size_t n = 0;  // bytes moved when kDone
};
// One non-blocking read or write on a socket. kEnd: the peer closed (read) or the socket can no
// longer send (write).
IoResult readSome(UniqueFd::Handle fd, char* buf, std::size_t n);
IoResult writeSome(UniqueFd::Handle fd, const char* buf, std::size_t n);

// True when `text` is an IPv6 address literal (no brackets, no zone).
bool isIPv6Literal(const std::string& text);

// The address of a connected socket's peer, "ip:port" or "[ip]:port"; "" when unknown.
std::string peerAddress(UniqueFd::Handle fd);

// An IP address literal. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are held as the IPv4 address
// they carry, so they print, compare and listen as that address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // 127.0.0.0/8 or ::1.
  bool isLoopback() const;
  // Canonical text: dotted quad, or the shortest IPv6 form ("::1"), without brackets.
  std::string text() const;
  // From 4 or 16 network-order bytes (any other size gives nullopt).
  static std::optional<IpAddress> fromBytes(const uint8_t* data, std::size_t size);
};
// Parses a bare IPv4 dotted quad (no leading zeros) or IPv6 literal (no brackets, no zone).
std::optional<IpAddress> parseIp(const std::string& text);

// Exact-length transfers on a non-blocking socket, waiting in poll. Reads take at most the bytes
// asked for, so whatever follows stays in the socket for the next reader.
//
// readExact: the end of the stream before the first byte is kEOF, after some bytes kUnexpectedEOF
// (a peer reset or a local shutdown reads as that end); the deadline passing gives
// "read tcp <peer>: i/o timeout" (identity kNetworkOp); an ended `ctx` gives its error.
Status readExact(Context& ctx, UniqueFd::Handle fd, char* buf, std::size_t n, Clock::time_point deadline);
// writeAll: "write tcp <peer>: i/o timeout", "write tcp <peer>: broken pipe", ... (kNetworkOp);
// an ended `ctx` (when given) gives its error.
Status writeAll(UniqueFd::Handle fd, const char* data, std::size_t n, Clock::time_point deadline, const Context* ctx = nullptr);

struct Accepted {
  UniqueFd fd;       // non-blocking, close-on-exec, TCP_NODELAY
  std::string peer;  // "ip:port" or "[ip]:port"
};

// A listening TCP socket. accept() may block on several threads; close() from any thread wakes
// them all. The descriptor is released as soon as close() has come and no accept() is inside, so
// the port is free again right after the last blocked accept() returns.
class Listener {
 public:
  // Listens on the IP literal `ip` (IPv4 or IPv6, no brackets) and `port` (0: any free port).
  // Errors: "listen tcp <ip:port>: bind: address already in use" and the like (kNetworkOp).
  static Result<std::unique_ptr<Listener>> listen(const std::string& ip, uint16_t port);
  // REQUIRES: no thread inside accept() (close() first and let them return).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address bound, with the real port: "127.0.0.1:40123" or "[::1]:40123".
  std::string address() const { return address_; }

  // Blocks until a connection arrives. Aborted handshakes are skipped; a shortage of descriptors
  // is waited out (with back-off, woken by close()) rather than ending the listener. After close()
  // (also one that comes while blocked): kNetClosed.
  Result<Accepted> accept();

  // Idempotent, never blocks, wakes every blocked accept().
  void close();

 private:
  Listener(UniqueFd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}
  void leave();

  UniqueFd fd_;
  const std::string address_;
  Waker waker_;
  std::mutex mu_;  // guards closed_, inside_ and releasing fd_
  bool closed_ = false;
  int inside_ = 0;  // threads inside accept() that may use fd_
};

}  // namespace kv::transport::ssh::net
