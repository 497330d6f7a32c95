// sshAddress: the checked address of one hop of an SSH route.
#pragma once

#include <cstdint>
#include <string>

#include "transport/config.h"
#include "util/result.h"

namespace kv::transport::ssh {

extern const Error kInvalidHost;   // "invalid SSH host"
extern const Error kHostWithPort;  // "invalid SSH host (provide the port separately)"
extern const Error kUserRequired;  // "SSH user is required"
extern const Error kInvalidPort;   // "invalid SSH port"

struct Endpoint {
  std::string host;  // as dialled: no brackets, lower case unless an IPv6 literal, zone kept
  uint16_t port = 22;
  std::string text;  // "host:port", or "[host]:port" for an IPv6 literal
};

// Checks Host (surrounding white space and one pair of brackets dropped), User and Port (0 = 22) of
// one hop, in that order.
Result<Endpoint> sshAddress(const Config& config);

}  // namespace kv::transport::ssh
