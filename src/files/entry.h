// What the file manager shows of a remote item: the listing record Entry (type, mode text, local
// RFC 3339 time) and the fingerprint ComparisonItem that later proves an item unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/types.h"

namespace kv::files {

// POSIX mode bits as SFTP carries them.
inline constexpr std::uint32_t kPermissionBits = 0777;
inline constexpr std::uint32_t kSetuid = 04000;
inline constexpr std::uint32_t kSetgid = 02000;
inline constexpr std::uint32_t kSticky = 01000;
inline constexpr std::uint32_t kSpecialBits = kSetuid | kSetgid | kSticky;

// One item of a directory listing; fields in the order they are shown.
struct Entry {
  std::string name;        // as the server lists it
  std::string path;        // the listed directory joined with the name
  bool directory = false;  // the item itself is a directory (a link to one is not)
  std::int64_t size = 0;
  std::string modified;           // RFC 3339 in the local time zone, whole seconds
  std::string mode;               // modeText
  std::string type;               // entryType
  std::uint32_t permissions = 0;  // mode & 0777
};

// The mode of `attrs` (0 when the server sent none).
std::uint32_t modeOf(const sftp::Attrs& attrs);

// "symlink", "directory", "file" (a regular file, or no type bits at all) or "special" (pipes,
// sockets, devices, unknown types).
std::string entryType(std::uint32_t mode);

// Type and flag letters in the order d L D p S u g c t ("-" when none applies), then rwxrwxrwx with
// "-" for each absent permission: 0104755 gives "urwxr-xr-x", a sticky directory "dtrwxrwxrwx".
std::string modeText(std::uint32_t mode);

// `unixSeconds` as "YYYY-MM-DDThh:mm:ss" plus the offset ("Z" for 0, else "+hh:mm" / "-hh:mm");
// the wall time is shifted by `offsetSeconds`.
std::string rfc3339(std::int64_t unixSeconds, int offsetSeconds);
// The same in the machine's local time zone at that instant.
std::string localRFC3339(std::int64_t unixSeconds);

// The Entry of one listed item of directory `dir`.
Entry makeEntry(std::string_view dir, const sftp::Name& item);

// The fingerprint of a remote item. Equal fingerprints mean the item did not visibly change.
struct ComparisonItem {
  std::string name;
  std::string kind;  // entryType
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t permissions = 0;
  bool operator==(const ComparisonItem&) const = default;
};

ComparisonItem comparisonItem(std::string name, const sftp::Attrs& attrs);

}  // namespace kv::files
