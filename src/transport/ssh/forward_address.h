// The addresses of forwarded ports: the local or server-side listener, which must be a loopback
// address, and the target a forwarded connection is carried to. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/result.h"

namespace kv::transport::ssh {

extern const Error kNotLoopback;        // "forwarding must listen on a loopback address"
extern const Error kInvalidListenPort;  // "invalid forwarding listener port"
extern const Error kInvalidTarget;      // "invalid forwarding target address"
extern const Error kInvalidTargetPort;  // "invalid forwarding target port"

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string text;  // "host:port", or "[host]:port" when the host has a colon
};

// "host:port", or "[host]:port" when `host` contains a colon.
std::string joinHostPort(const std::string& host, uint16_t port);

// Splits "host:port" or "[host]:port" (the host may be empty, the port is not checked). Errors
// read "address <a>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address);

// The listener address for `bind`: "localhost" (any case) or an IP literal of 127.0.0.0/8 or ::1
// (an IPv4-mapped ::ffff:127.x.y.z counts as its IPv4 address), with a port 0..65535. The host in
// the result is the canonical IP text. Split errors come back unchanged.
Result<HostPort> loopbackAddress(const std::string& bind);

// A target "host:port": a non-empty host without white space or control characters (as decoded
// from UTF-8; bytes that do not decode are kept as they are), port 1..65535. The host is not
// resolved here.
Result<HostPort> validateTarget(const std::string& target);

}  // namespace kv::transport::ssh
