// Connection: the contract of every terminal transport — a duplex byte stream with resize, wait
// and close, plus the SFTP client where the transport has one — and the optional capabilities a
// connection may offer beyond it, found with capability<Cap>().
//
// Threading: Read from one task at a time, Write and Resize from another, Close, Wait and Files from
// any task. Close may run while Read, Write or Wait are blocked and unblocks them; it may be called
// more than once. After Close, Read returns kEOF or an error, Write fails and Wait returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transport/metrics.h"
#include "transport/monitor.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::sftp {
class Client;
}  // namespace kv::sftp

namespace kv::transport {

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;  // closes the connection if Close was not called

  // Ends the connection and frees everything it owns.
  virtual Status Close() = 0;
  // The connection's one SFTP client, shared by all callers, or an error (kNoSFTPChannel where the
  // transport has none).
  virtual Result<std::shared_ptr<sftp::Client>> Files() = 0;
  // Terminal output; kEOF at the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // New terminal size, columns first.
  virtual Status Resize(int64_t cols, int64_t rows) = 0;
  // Blocks until the connection has ended; its final status (ok for a clean end).
  virtual Status Wait() = 0;
  // Terminal input; all of `data` is written unless an error comes first.
  virtual Result<std::size_t> Write(std::span<const char> data) = 0;
};

// Optional capabilities. The host asks for one with capability<Cap>(conn) and treats nullptr as
// "not supported". Those still empty get their operations with the transports that offer them.
class VerifiedHostKeysProvider {
 public:
  virtual ~VerifiedHostKeysProvider() = default;
  // The host keys verified for this connection's route.
  virtual std::string VerifiedHostKeys() = 0;
};

// A running tunnel as its starter holds it. Close runs its work once; every call returns the same
// result.
class TunnelCloser {
 public:
  virtual ~TunnelCloser() = default;
  virtual Status Close() = 0;
};

struct ForwardStart {
  std::shared_ptr<TunnelCloser> closer;
  std::string address;  // the address actually listened on, host:port or [host]:port
};

// `ctx` only bounds the start: the tunnel lives until it is closed or its connection ends.
class LocalForwarder {
 public:
  virtual ~LocalForwarder() = default;
  virtual Result<ForwardStart> StartLocalForward(Context& ctx, const std::string& bind, const std::string& target) = 0;
};

class AdvancedForwarder {
 public:
  virtual ~AdvancedForwarder() = default;
  virtual Result<ForwardStart> StartDynamicForward(Context& ctx, const std::string& bind) = 0;
  virtual Result<ForwardStart> StartRemoteForward(Context& ctx, const std::string& bind, const std::string& target) = 0;
};

// A duplex byte stream carried by a connection (a desktop session's channel).
// Threading: read from one task, write from another, close from any.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;
  // Some bytes; 0 at the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  virtual Status write(std::span<const char> data) = 0;
  virtual void close() = 0;
};

// One sample of the remote host's figures, run as a shell script on a channel of its own. `ctx`
// bounds the wait; a collection given up on may still run briefly on the server, and a new one
// meanwhile is refused (kMonitorBusy).
class RemoteMonitor {
 public:
  virtual ~RemoteMonitor() = default;
  virtual Result<MonitorSample> Sample(Context& ctx, const Metrics& metrics) = 0;
};

struct DiagnosticResult {
  std::string output;  // cleaned standard output of the check
  bool success = false;  // exit status 0 and some output
};

// One network check ("dns" or "ping") run on the remote host; the target reaches the remote
// script only on its standard input.
class DiagnosticRunner {
 public:
  virtual ~DiagnosticRunner() = default;
  virtual Result<DiagnosticResult> Diagnose(Context& ctx, const std::string& kind, const std::string& target) = 0;
};

class DesktopChannelProvider {
 public:
  virtual ~DesktopChannelProvider() = default;
  // One channel to `target` (host:port) through the server, opened within 15 seconds.
  virtual Result<std::shared_ptr<Stream>> DesktopChannel(Context& ctx, const std::string& target) = 0;
};

template <class Cap>
Cap* capability(Connection& conn) {
  return dynamic_cast<Cap*>(&conn);
}

}  // namespace kv::transport
