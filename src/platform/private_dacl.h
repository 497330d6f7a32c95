// Whether a file's DACL, as read back, lets only the current user in. Pure, so that the rule is
// tested on every platform; the Windows private-file code feeds it what GetSecurityInfo returned.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::platform {

// The values of the Windows headers, so the rule needs none of them.
inline constexpr std::uint16_t kDaclPresent = 0x0004;    // SE_DACL_PRESENT
inline constexpr std::uint16_t kDaclProtected = 0x1000;  // SE_DACL_PROTECTED
inline constexpr std::uint8_t kAceAllowed = 0;           // ACCESS_ALLOWED_ACE_TYPE
inline constexpr std::uint8_t kAceDenied = 1;            // ACCESS_DENIED_ACE_TYPE
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// One ACE: its type, flags, access mask and SID in string form ("S-1-5-21-...").
struct DaclEntry {
  std::uint8_t type = kAceAllowed;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
};

// On Windows: a present, protected DACL whose one entry allows the user. Under Wine, which keeps no
// descriptor on a file but derives one from its Unix mode on every read (never protected, with an
// allow entry for SYSTEM added to every file, one for the owner when the owner has any bit, a deny
// for the owner when group or others have a bit the owner lacks, and one for Everyone when others
// have any bit): a present DACL of exactly one allow entry for the user, besides at most that
// SYSTEM entry. Everyone, a deny entry or any other SID (a file of another Unix user reads back as
// the anonymous logon) is still refused. Wine shows no group bits in a DACL at all.
bool isOwnerOnlyDacl(std::uint16_t control, std::span<const DaclEntry> entries, std::string_view userSid,
                     bool underWine);

}  // namespace kv::platform
