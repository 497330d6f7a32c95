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

class LocalForwarder {
 public:
  virtual ~LocalForwarder() = default;
};

class AdvancedForwarder {
 public:
  virtual ~AdvancedForwarder() = default;
};

class RemoteMonitor {
 public:
  virtual ~RemoteMonitor() = default;
};

class DiagnosticRunner {
 public:
  virtual ~DiagnosticRunner() = default;
};

class DesktopChannelProvider {
 public:
  virtual ~DesktopChannelProvider() = default;
};

template <class Cap>
Cap* capability(Connection& conn) {
  return dynamic_cast<Cap*>(&conn);
}

}  // namespace kv::transport
