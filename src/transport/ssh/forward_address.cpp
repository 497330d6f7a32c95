// Listener and target addresses of forwarded ports.
#include "transport/ssh/forward_address.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "transport/ssh/net.h"
#include "util/utf8.h"

namespace kv::transport::ssh {

// Turns listener and target strings into checked HostPort values. Both entry points cut the string
// at its last colon, then judge the host, then the port, so a bad host is reported ahead of a bad
// port. A listener host must parse as a loopback IP and is replaced by its canonical text, while a
// target host is kept as written. The result text is joined again from the parsed parts, so a port
// written 00080 comes out as 80.
const Error kNotLoopback = Error::sentinel("forwarding must listen on a loopback address");
const Error kInvalidListenPort = Error::sentinel("invalid forwarding listener port");
const Error kInvalidTarget = Error::sentinel("invalid forwarding target address");
const Error kInvalidTargetPort = Error::sentinel("invalid forwarding target port");

namespace {

Error addressError(const std::string& address, std::string_view why) {
  if (address.empty()) return Error(std::string(why));
  return Error(fmt::format("address {}: {}", address, why));
}

// Plain decimal digits only (no sign, no space), at most 65535.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at or below 655359, so a digit string of any length
    // cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool isSpace(char32_t c) { return isUnicodeSpace(c); }
bool isControl(char32_t c) { return isLatin1Control(c); }

bool hasSpaceOrControl(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeUtf8(s, pos);
    if (d.valid && (isSpace(d.cp) || isControl(d.cp))) return true;
    pos += d.len;
  }
  return false;
}

}  // namespace

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addressError(address, "missing port in address");
  std::string host;
  // Where the scans for stray brackets begin. The bracketed form moves them past its own pair;
  // otherwise a bracket anywhere, the port included, is an error.
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  if (address[0] == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string::npos) return addressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addressError(address, "missing port in address");
    // In "[::1]:80:90" the ']' is at 4 and the last colon at 8, and index 5 holds a colon: too
    // many colons. In "[::1]x:80" index 5 holds 'x': missing port.
    if (end + 1 != colon) {
      // Either the ']' is not followed by a colon, or that colon is not the last one.
      if (address[end + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return addressError(address, "too many colons in address");
  }
  if (address.find('[', noOpenFrom) != std::string::npos) return addressError(address, "unexpected '[' in address");
  if (address.find(']', noCloseFrom) != std::string::npos) return addressError(address, "unexpected ']' in address");
  return std::pair{std::move(host), address.substr(colon + 1)};
}

Result<HostPort> loopbackAddress(const std::string& bind) {
  auto split = splitHostPort(bind);
  if (!split) return split.error();
  std::string host = split->first;
  // The length test keeps the index within the nine letters of the literal. Folding covers ASCII
  // capitals alone, so the locale plays no part.
  bool localhost = host.size() == 9;
  for (std::size_t i = 0; localhost && i < host.size(); ++i) {
    const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    localhost = c == "localhost"[i];
  }
  if (localhost) host = "127.0.0.1";
  const auto ip = net::parseIp(host);
  if (!ip || !ip->isLoopback()) return kNotLoopback;
  const auto port = parsePort(split->second);
  if (!port) return kInvalidListenPort;
  HostPort out;
  out.host = ip->text();
  out.port = *port;
  out.text = joinHostPort(out.host, out.port);
  return out;
}

Result<HostPort> validateTarget(const std::string& target) {
  auto split = splitHostPort(target);
  // Split errors are folded into the one target error here, whereas loopbackAddress hands them on.
  if (!split || split->first.empty() || hasSpaceOrControl(split->first)) return kInvalidTarget;
  const auto port = parsePort(split->second);
  // Port 0 lets a listener take a free port, but nothing can be dialled there.
  if (!port || *port == 0) return kInvalidTargetPort;
  HostPort out;
  out.host = split->first;
  out.port = *port;
  out.text = joinHostPort(out.host, out.port);
  return out;
}

}  // namespace kv::transport::ssh
