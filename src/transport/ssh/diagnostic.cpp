/*
 * Builds the shell script for one diagnostic and filters what a script prints, both as plain
 * functions with no shared state. A target is tried as an address first and judged as a host name
 * only when it does not parse as one. The kind is looked at last, so a bad target and an unknown
 * kind end in the same error. The finished text varies only with the kind and, for ping, the
 * address family.
 */
#include "transport/ssh/diagnostic.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "transport/ssh/net.h"

namespace kv::transport::ssh {

const Error kDiagnosticUnavailable = Error::sentinel("diagnostic unavailable");

namespace {

constexpr std::size_t kMaxTarget = 253;
constexpr std::size_t kMaxLabel = 63;

// Standard error is discarded, so only what the tool writes to standard output can come back. IFS=
// and -r keep blanks and backslashes as sent. The target needs its closing newline: read fails
// when input ends before one, and the script exits with 2.
constexpr std::string_view kPreamble = R"sh(PATH=/usr/bin:/bin:/usr/sbin:/sbin
LC_ALL=C
export PATH LC_ALL
exec 2>/dev/null
IFS= read -r host || exit 2
)sh";

// The cast matters because std::isalnum is undefined for a negative char, which a byte above 0x7f
// can be.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// ^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || !isAlnum(l.front()) || !isAlnum(l.back())) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

// Checks label by label, so a leading, doubled or trailing dot fails as an empty label. `last`
// ends up as the final label.
bool validHostName(std::string_view name) {
  std::string_view last;
  for (;;) {
    const auto dot = name.find('.');
    last = name.substr(0, dot);
    if (!validLabel(last)) return false;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // The final label needs a letter and must not look like hex, since inet_aton-style parsers take
  // such names for addresses: "1.2.3" would become 1.2.0.3.
  std::string lower(last);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  if (lower.starts_with("0x")) return false;
  return std::any_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Loopback, link-local unicast or global unicast (private ranges included); so not unspecified,
// multicast or the IPv4 broadcast address.
bool allowedAddress(const net::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.isLoopback()) return true;
  if (!ip.v6) {
    if (b[0] == 169 && b[1] == 254) return true;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool multicast = (b[0] & 0xf0) == 0xe0;
    return !unspecified && !broadcast && !multicast;
  }
  // fe80::/10 fixes ten bits, so the second byte may run from 0x80 to 0xbf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  const bool multicast = b[0] == 0xff;
  return !unspecified && !multicast;
}

std::string pingScript(bool ipv6) {
  std::string s(kPreamble);
  if (!ipv6) return s + "exec ping -n -c 3 \"$host\"\n";
  return s + R"sh(case $(uname -s) in
Darwin) exec ping6 -n -c 3 "$host" ;;
Linux) exec ping -6 -n -c 3 "$host" ;;
esac
exit 2
)sh";
}

std::string dnsScript() {
  return std::string(kPreamble) + R"sh(case $(uname -s) in
Darwin) exec dscacheutil -q host -a name "$host" ;;
Linux) exec getent ahosts "$host" ;;
esac
exit 2
)sh";
}

}  // namespace

Result<std::string> diagnosticScript(const std::string& kind, const std::string& target) {
  if (target.empty() || target.size() > kMaxTarget) return kDiagnosticUnavailable;
  std::optional<bool> ipv6;  // set for an IP address
  if (target.find('%') != std::string::npos) {
    // A zone only ever follows an IPv6 address, and no host name holds a '%': refused either way.
    return kDiagnosticUnavailable;
  }
  if (auto ip = net::parseIp(target)) {
    if (!allowedAddress(*ip)) return kDiagnosticUnavailable;
    ipv6 = target.find(':') != std::string::npos;
  } else if (!validHostName(target)) {
    return kDiagnosticUnavailable;
  }
  if (kind == "dns") {
    if (ipv6.has_value()) return kDiagnosticUnavailable;
    return dnsScript();
  }
  // A host name leaves `ipv6` unset and gets the plain ping script.
  if (kind == "ping") return pingScript(ipv6.value_or(false));
  return kDiagnosticUnavailable;
}

std::string cleanDiagnostic(std::string_view output) {
  std::string kept;
  kept.reserve(output.size());
  for (char c : output) {
    if (c == '\t' || c == '\n' || (c >= ' ' && c <= '~')) kept += c;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  const auto first = std::find_if_not(kept.begin(), kept.end(), space);
  const auto last = std::find_if_not(kept.rbegin(), kept.rend(), space).base();
  // With nothing but white space kept, `first` is the end and `last` the beginning, so building
  // the string from them would be invalid.
  if (first >= last) return "";
  return std::string(first, last);
}

}  // namespace kv::transport::ssh
