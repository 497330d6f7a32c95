// Administrator policy: a machine-wide list of blocked features, read once at start. A policy that
// cannot be read or parsed is not an error: it is "invalid" and blocks every feature, so a broken
// or tampered policy never opens more than a correct one.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/policy_source.h"

namespace kv::policy {

// The only names a policy may list, in their declared order. A session kind is blocked when the
// feature of the same name is.
inline constexpr std::array<std::string_view, 21> kFeatures = {
    "local", "ssh",  "serial", "telnet", "sftp",    "ftp",       "ftps",            "mosh",
    "x11",   "rdp",  "vnc",    "s3",     "browser", "tunnels",   "monitor",         "clipboard",
    "credential-save", "macros", "multiexec", "logs", "network-tools"};

// Index of `name` in kFeatures, or nullopt for an unknown name (exact, case-sensitive match).
std::optional<std::size_t> FeatureIndex(std::string_view name);

// A value type; copy it freely. Default-constructed: no policy configured.
class Policy {
 public:
  Policy() = default;

  // A policy that was found but could not be read or parsed.
  static Policy MakeInvalid();

  // True when the policy is invalid or `name` is among the denied features. Unknown names are
  // denied only by an invalid policy.
  bool Denies(std::string_view name) const;

  // The denied feature names, or all of them when invalid, in ascending byte order.
  std::vector<std::string> Blocked() const;

  // True when a policy was found (even one that blocks nothing) or it is invalid. When false,
  // nothing at all is denied.
  bool Managed() const { return invalid_ || denied_.has_value(); }

  bool Invalid() const { return invalid_; }

  friend bool operator==(const Policy&, const Policy&) = default;

 private:
  using Set = std::bitset<kFeatures.size()>;
  explicit Policy(Set denied) : denied_(denied) {}
  friend Policy Parse(std::string_view bytes);

  bool invalid_ = false;
  std::optional<Set> denied_;  // nullopt: no policy configured (or invalid)
};

// Parses a policy document (UTF-8 JSON text). Never fails: a bad document gives an invalid policy.
// Grammar, all strict: one object with exactly the members "version" (the integer 1: a JSON
// number with neither fraction nor exponent, so 1.0 and 1e0 are refused) and "blocked" (an array
// of strings, not null), each once, names matched exactly; nothing but JSON whitespace after it;
// at most 65,536 bytes; strings must be valid UTF-8 and escapes must not leave a lone surrogate.
// Every entry of "blocked" must be a known feature, once. "ssh" also blocks sftp, mosh, x11,
// tunnels and monitor; "local" also blocks x11 and mosh.
Policy Parse(std::string_view bytes);

// The policy for a raw outcome of the policy source: absent → none, unreadable → invalid,
// a document → Parse.
Policy FromRaw(const platform::RawPolicy& raw);

// The policy held by a registry "Policy" value of this type, reported size and data.
Policy FromRegistryValue(std::uint32_t type, std::uint32_t size, std::span<const unsigned char> bytes);

// Reads the machine's policy (registry on Windows, kPolicyPath elsewhere).
Policy Load();

#if !defined(_WIN32)
// Load() with another file path, for tests of the file rules. Production uses Load().
Policy loadFromFile(const std::string& path);
#endif

}  // namespace kv::policy
