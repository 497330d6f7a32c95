// The owner-only DACL rule: exact on Windows; under Wine, the DACLs Wine derives from Unix modes.
#include "platform/private_dacl.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::platform {
namespace {

constexpr const char* kUser = "S-1-5-21-0-0-0-1000";
constexpr std::uint32_t kAll = 0x1f01ff;        // FA
constexpr std::uint32_t kOwnerRead = 0x1e00a9;  // Wine's owner entry of a mode 400 file
constexpr std::uint32_t kRead = 0x1200a9;       // Wine's Everyone entry for "other" r--

DaclEntry allow(const char* sid, std::uint32_t mask = kAll) { return {kAceAllowed, 0, mask, sid}; }
DaclEntry deny(const char* sid, std::uint32_t mask = kRead) { return {kAceDenied, 0, mask, sid}; }

TEST(OwnerOnlyDacl, WindowsAndWine) {
  constexpr std::uint16_t kProtected = kDaclPresent | kDaclProtected;
  struct Case {
    const char* name;
    std::uint16_t control;
    std::vector<DaclEntry> entries;
    bool windows, wine;  // the verdicts
  };
  const Case cases[] = {
      {"protected, the user alone", kProtected, {allow(kUser)}, true, true},
      {"unprotected, the user alone", kDaclPresent, {allow(kUser)}, false, true},
      {"no DACL present", kDaclProtected, {allow(kUser)}, false, false},
      {"an empty DACL", kProtected, {}, false, false},
      // Wine's reading of an owner-only file (modes 700, 600, 640 and 660 alike: no group bits show;
      // mode 400).
      {"SYSTEM and the user", kDaclPresent, {allow("S-1-5-18"), allow(kUser)}, false, true},
      {"SYSTEM and the user, r--", kDaclPresent, {allow("S-1-5-18"), allow(kUser, kOwnerRead)}, false, true},
      {"SYSTEM and the user, protected", kProtected, {allow("S-1-5-18"), allow(kUser)}, false, true},
      // Mode 000: Wine gives SYSTEM only.
      {"SYSTEM alone", kDaclPresent, {allow("S-1-5-18")}, false, false},
      // Others have a bit (modes 604, 644): Everyone.
      {"Everyone too (o+r)", kDaclPresent, {allow("S-1-5-18"), allow(kUser), allow("S-1-1-0", kRead)}, false, false},
      {"Everyone, protected", kProtected, {allow(kUser), allow("S-1-1-0", kRead)}, false, false},
      // Others have a bit the owner lacks (mode 044): Wine adds a deny for the owner before Everyone.
      {"deny for the user",
       kDaclPresent,
       {allow("S-1-5-18"), deny(kUser, 0x1ff), allow("S-1-1-0", kRead)},
       false,
       false},
      {"a lone deny for the user", kProtected, {deny(kUser)}, false, false},
      {"the user and a deny", kDaclPresent, {allow(kUser), deny(kUser)}, false, false},
      // A file of another Unix user: Wine names its owner the anonymous logon.
      {"anonymous logon", kDaclPresent, {allow("S-1-5-18"), allow("S-1-5-7")}, false, false},
      {"another SID", kProtected, {allow("S-1-5-21-1-2-3-1001")}, false, false},
      {"the user and another SID", kDaclPresent, {allow(kUser), allow("S-1-5-32-545")}, false, false},
      {"the user twice", kDaclPresent, {allow(kUser), allow(kUser)}, false, false},
      {"SYSTEM twice", kDaclPresent, {allow("S-1-5-18"), allow("S-1-5-18"), allow(kUser)}, false, false},
      {"an audit-type entry", kDaclPresent, {allow(kUser), DaclEntry{2, 0, kAll, "S-1-5-18"}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOwnerOnlyDacl(c.control, c.entries, kUser, false), c.windows) << c.name << " (Windows)";
    EXPECT_EQ(isOwnerOnlyDacl(c.control, c.entries, kUser, true), c.wine) << c.name << " (Wine)";
  }
  // Without a user SID nothing is owner-only.
  const std::vector<DaclEntry> alone{allow(kUser)};
  EXPECT_FALSE(isOwnerOnlyDacl(kProtected, alone, "", false));
  EXPECT_FALSE(isOwnerOnlyDacl(kProtected, alone, "", true));
}

}  // namespace
}  // namespace kv::platform
