// TLS client over any byte stream, built on OpenSSL memory BIOs so that one task may read while
// others write: the SSL object is touched only under a mutex, never across a blocking read.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transport/connection.h"
#include "util/result.h"

namespace kv::rfb {

// True when `name` is an IPv4 or IPv6 address (no zone, no brackets).
bool isIPAddress(const std::string& name);

class TlsStream final : public transport::Stream {
 public:
  // Handshakes over `raw` (TLS 1.2 or later), verifying the chain against `rootsFile` (empty: the
  // system's roots) and the certificate against `serverName` (a host name or an IP address).
  // kCertificate when verification failed, kTLS for any other failure; a failure of `raw`
  // itself is returned as it came.
  static Result<std::unique_ptr<TlsStream>> start(transport::Stream& raw, const std::string& serverName,
                                                  const std::string& rootsFile);
  ~TlsStream() override;

  Result<std::size_t> read(std::span<char> buf) override;
  Status write(std::span<const char> data) override;
  // Closes the stream underneath.
  void close() override;

  struct State;
  explicit TlsStream(transport::Stream& raw, std::unique_ptr<State> st);

 private:
  // Sends what OpenSSL queued; called with mu_ held, which it releases.
  Status flush(std::unique_lock<std::mutex>& lock);

  transport::Stream& raw_;
  std::unique_ptr<State> st_;
  std::mutex mu_;   // the SSL object
  std::mutex wmu_;  // the order of records on the wire
  std::string in_;
};

}  // namespace kv::rfb
