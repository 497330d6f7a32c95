// Outgoing TCP connections: a dial bounded by a context and a time-out, and a connected stream whose
// blocked reads and writes a close() from another thread wakes. The socket itself is released by
// the destructor, once no thread can be inside a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "util/context.h"
#include "util/result.h"

namespace kv::platform {

// Identities of TCP failures callers tell apart; the texts carry the details.
namespace tcperr {
// The host name could not be resolved ("dial tcp: lookup <host>: ...").
inline const Error& lookup() {
  static const Error e = Error::sentinel("name resolution failed");
  return e;
}
// A dial, read or write that the network or the peer refused ("dial tcp <addr>: connect: ...").
inline const Error& network() {
  static const Error e = Error::sentinel("network operation failed");
  return e;
}
// The stream was used after close().
inline const Error& closed() {
  static const Error e = Error::sentinel("use of closed network connection");
  return e;
}
}  // namespace tcperr

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal).
inline std::string joinHostPort(const std::string& host, int64_t port) {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

// Threading: read() from one thread at a time, write() from one thread at a time (possibly another),
// close() from any thread at any time.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  virtual ~TcpStream() = default;

  // Blocks until some bytes arrive; 0 when the peer has ended the stream. After close():
  // tcperr::closed().
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Sends every byte, or fails (tcperr::network(), or tcperr::closed() after close()).
  virtual Status write(std::span<const char> data) = 0;
  // Ends both directions at once (the peer sees the end) and wakes blocked calls. Idempotent,
  // never blocks.
  virtual void close() = 0;
};

// The operating system's handle of a socket: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Owns a native socket; closes it when destroyed or reset.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(NativeSocket s) : s_(s) {}
  OwnedSocket(OwnedSocket&& o) noexcept : s_(o.release()) {}
  OwnedSocket& operator=(OwnedSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.release();
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() { reset(); }
  NativeSocket get() const { return s_; }
  bool valid() const { return s_ != kNoSocket; }
  NativeSocket release() { return std::exchange(s_, kNoSocket); }
  void reset();

 private:
  NativeSocket s_ = kNoSocket;
};

struct DialedSocket {
  OwnedSocket socket;  // connected, non-blocking, not inherited by child processes
  std::string remote;  // the peer's address, "ip:port" or "[ip]:port"
};

// dialTCP's connection as a bare socket, for code that drives the socket itself (the SSH library
// polls it), with TCP keep-alive probes every `keepAlive`. Errors as dialTCP's.
Result<DialedSocket> dialSocket(Context& ctx, const std::string& host, int64_t port, Clock::duration timeout,
                                std::chrono::seconds keepAlive);

// Resolves `host` and connects to its addresses in turn. Everything, the look-up included, must end
// within `timeout` ("dial tcp <addr>: i/o timeout") and is abandoned at once when `ctx` ends (then
// the context's error). Ports outside 0..65535 fail ("dial tcp <host:port>: invalid port").
// TCP_NODELAY and a 15-second keep-alive are set on the result.
Result<std::unique_ptr<TcpStream>> dialTCP(Context& ctx, const std::string& host, int64_t port,
                                           Clock::duration timeout);

}  // namespace kv::platform
