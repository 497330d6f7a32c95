// Profile validation: Normalized cleans a profile before it is stored, NormalizedSession before a
// terminal session opens. Both return a new profile or the error text shown to the user. The
// predicates below are the building blocks, exposed for the transports and tests.
//
// Text is UTF-8. A byte that is not part of a valid UTF-8 sequence counts as no control, format,
// line-break or white-space character: it is neither refused nor changed (lengths count bytes).
#pragma once

#include <string_view>

#include "store/profile.h"
#include "util/result.h"

namespace kv::store {

inline constexpr int kMaxJumpHosts = 8;
inline constexpr std::size_t kMaxFieldBytes = 4096;

Result<Profile> Normalized(const Profile& profile);
Result<Profile> NormalizedSession(const Profile& profile);

// Destination checks of the remote kinds other than SSH/SFTP; changes `p` in place.
Status normalizeRemote(Profile& p);

// Host and user both non-empty; host without '@', '/', '\' or white space; user without ':';
// neither with an invalid remote character. The user may contain blanks.
bool validSSHDestination(std::string_view host, std::string_view user);

// A reference to a key (a path), never key material: no line break and no "-----BEGIN" in any
// letter case. Empty is valid.
bool validKeyReference(std::string_view text);

// "VVVV:PPPP:serial": two ids of 4 upper-case hexadecimal digits and a non-blank serial number
// (which may itself contain ':'); no control character anywhere.
bool validSerialIdentity(std::string_view text);

// True for an IP literal (see isIPLiteral); otherwise a host name of at most 253 bytes, not only
// digits and dots, whose labels (after dropping one trailing '.') are 1 to 63 of [A-Za-z0-9_-],
// neither starting nor ending with '-'.
bool quickHostValid(std::string_view host);

// IPv4: exactly four decimal parts 0–255 without leading zeros ("01" is refused, as inet_pton
// does). IPv6: the text forms of RFC 4291 (one "::" at most, groups of 1–4 hex digits, an optional
// dotted IPv4 tail), without brackets, optionally followed by "%zone" where the zone is non-empty
// and made of letters, digits and "-._~".
bool isIPLiteral(std::string_view host);

}  // namespace kv::store
