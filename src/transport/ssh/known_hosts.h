// Reader of OpenSSH known_hosts text: comment and blank lines, the @revoked and @cert-authority
// markers, host fields that are comma lists of patterns (* and ? wildcards, ! negation, [host]:port
// for ports other than 22) or one hashed name (|1|salt|HMAC-SHA1), then the key type, the Base64 key
// and an optional comment. Also formats the plain entry lines the program appends.
//
// Lines are matched against the address the user dialled (host names compare without regard to
// ASCII case); the peer's network address is not matched. A line that cannot be read is skipped
// when it concerns other hosts; when its host field names the host being checked, the check fails
// (kMalformedKnownHosts) rather than treating the host as unknown, so a damaged entry never turns
// into a prompt to trust a new key. A line whose host field itself cannot be read is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::transport::ssh {

// The offered key matches a @revoked line of the host.
extern const Error kRevokedHostKey;
// A line that names the host being checked cannot be read.
extern const Error kMalformedKnownHosts;

// One key recorded for a host.
struct KnownKey {
  std::string type;  // the line's key type field
  std::string blob;  // the decoded key
  std::size_t line = 0;
};

struct KnownHostsAnswer {
  enum class Kind {
    kAccepted,  // a plain line of the host holds the offered key
    kNoEntry,   // the host has no plain line at all
    kMismatch,  // the host has plain lines, none with the offered key
  };
  Kind kind = Kind::kNoEntry;
  std::vector<KnownKey> expected;  // kMismatch: the host's recorded keys, in file order
};

// The name a host:port address has in known_hosts: the host alone on port 22, [host]:port otherwise
// (an IPv6 literal without brackets on port 22). An address without a readable port counts as port 22.
std::string knownHostsName(std::string_view address);

// "name type base64" without a line feed.
std::string knownHostsLine(std::string_view address, std::string_view type, std::string_view blob);

class KnownHosts {
 public:
  // Never fails: unreadable lines are kept as such and judged at check time.
  static KnownHosts parse(std::string_view text);
  // Reads the file afresh (no link followed).
  static Result<KnownHosts> load(const std::string& path);

  KnownHosts(KnownHosts&&) noexcept;
  KnownHosts& operator=(KnownHosts&&) noexcept;
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;
  ~KnownHosts();

  // Checks the key `blob` offered by `address` (host:port). `remote` is accepted for the caller's
  // convenience and not matched. Errors: kRevokedHostKey, kMalformedKnownHosts.
  Result<KnownHostsAnswer> check(std::string_view address, std::string_view remote, std::string_view blob) const;

  struct Line;

 private:
  KnownHosts();
  std::vector<Line> lines_;
};

}  // namespace kv::transport::ssh
