/*
 * Judges a DACL from its control bits and entry list alone; outside Wine one exact shape passes,
 * under Wine the entries are counted in any order.
 */
#include "platform/private_dacl.h"

namespace kv::platform {

bool isOwnerOnlyDacl(std::uint16_t control, std::span<const DaclEntry> entries, std::string_view userSid,
                     bool underWine) {
  // An empty userSid would otherwise match an entry whose sid is empty.
  if ((control & kDaclPresent) == 0 || userSid.empty()) return false;
  if (!underWine) {
    return (control & kDaclProtected) != 0 && entries.size() == 1 && entries[0].type == kAceAllowed &&
           entries[0].sid == userSid;
  }
  int user = 0, system = 0;
  for (const DaclEntry& e : entries) {
    if (e.type != kAceAllowed) return false;
    if (e.sid == userSid) {
      ++user;
    } else if (e.sid == kLocalSystemSid) {
      ++system;
    } else {
      return false;
    }
  }
  return user == 1 && system <= 1;
}

}  // namespace kv::platform
