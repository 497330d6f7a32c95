// sshAddress.
#include "transport/ssh/address.h"

#include <fmt/format.h>

#include "transport/ssh/net.h"
#include "util/utf8.h"

namespace kv::transport::ssh {

// Checks one hop and yields both the host to dial and its printable address. sshAddress cleans the
// host before judging it and looks at user and port only afterwards, so the first fault decides
// the error. A colon left in the host marks it as an IPv6 literal or a mistake, and that choice
// steers the lower-casing and the brackets.
const Error kInvalidHost = Error::sentinel("invalid SSH host");
const Error kHostWithPort = Error::sentinel("invalid SSH host (provide the port separately)");
const Error kUserRequired = Error::sentinel("SSH user is required");
const Error kInvalidPort = Error::sentinel("invalid SSH port");

namespace {

bool isSpace(char32_t c) { return isUnicodeSpace(c); }
bool isControl(char32_t c) { return isLatin1Control(c); }

// Drops leading and trailing white space (Unicode's, as decoded; invalid bytes are kept).
std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeUtf8(s, begin);
    if (!d.valid || !isSpace(d.cp)) break;
    begin += d.len;
  }
  // Moves past each character that is not white space, so inner spaces are kept once something
  // follows them, and trailing ones are not.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decodeUtf8(s, pos);
    pos += d.len;
    if (!d.valid || !isSpace(d.cp)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

bool anyRune(std::string_view s, bool (*pred)(char32_t)) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeUtf8(s, pos);
    if (d.valid && pred(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

}  // namespace

Result<Endpoint> sshAddress(const Config& config) {
  std::string host = trimSpace(config.host);
  // The size test also keeps front() and back() off an empty string. "[server]:22" does not end in
  // a bracket, so it stays whole and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("[],*/?!|\\") != std::string::npos || anyRune(host, isSpace) ||
      anyRune(host, isControl)) {
    return kInvalidHost;
  }
  const bool literal = host.find(':') != std::string::npos;
  if (literal) {
    // The zone is cut off for the check only: fe80::1%eth0 is tested as fe80::1. Without a % the
    // whole host is tested.
    if (!net::isIPv6Literal(host.substr(0, host.find('%')))) return kHostWithPort;
  } else {
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (config.user.empty() || anyRune(config.user, isControl)) return kUserRequired;
  const int64_t port = config.port == 0 ? 22 : config.port;
  // Checked before the narrowing below, where 65536 would turn into 0.
  if (port < 1 || port > 65535) return kInvalidPort;
  Endpoint ep;
  ep.host = host;
  ep.port = static_cast<uint16_t>(port);
  ep.text = literal ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return ep;
}

}  // namespace kv::transport::ssh
