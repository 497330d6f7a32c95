// Entry and ComparisonItem from SFTP attributes: entry types, mode text and local times.
#include "files/entry.h"

#include <fmt/format.h>

#include <ctime>

#include "files/paths.h"

namespace kv::files {

namespace {

// The type is a number in the top four mode bits, not a set of flags: 0060000 for a block device
// contains the bits of both a directory and a character device. Mask first, then compare for
// equality.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFifo = 0010000;
constexpr std::uint32_t kCharDevice = 0020000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kBlockDevice = 0060000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kSymlink = 0120000;
constexpr std::uint32_t kSocket = 0140000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down to the
  // right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds down where the language rounds toward zero, so times before 1970 land on the right day:
// -1 over 86400 gives -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local zone's offset from UTC at `t`, from the broken-down local time.
int localOffset(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
#if defined(_WIN32)
  if (localtime_s(&local, &tt) != 0) return 0;
#else
  if (localtime_r(&tt, &local) == nullptr) return 0;
#endif
  // Reads the local clock's fields as if they were UTC; the difference from the true instant is
  // the offset, daylight saving included. Three hours behind UTC gives -10800.
  const std::int64_t wall = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                          static_cast<unsigned>(local.tm_mday)) *
                                86400 +
                            local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<int>(wall - t);
}

}  // namespace

// A mode of 0 then reads as type "file" with no permissions, and modeText gives ten dashes.
std::uint32_t modeOf(const sftp::Attrs& attrs) { return attrs.has(sftp::Attrs::kPermissions) ? attrs.permissions : 0; }

std::string entryType(std::uint32_t mode) {
  switch (mode & kTypeMask) {
    case kSymlink:
      return "symlink";
    case kDirectory:
      return "directory";
    case 0:
    case kRegular:
      return "file";
    default:
      return "special";
  }
}

std::string modeText(std::uint32_t mode) {
  const std::uint32_t type = mode & kTypeMask;
  std::string out;
  if (type == kDirectory) out += 'd';
  if (type == kSymlink) out += 'L';
  if (type == kBlockDevice || type == kCharDevice) out += 'D';
  if (type == kFifo) out += 'p';
  if (type == kSocket) out += 'S';
  if (mode & kSetuid) out += 'u';
  if (mode & kSetgid) out += 'g';
  // Comes after the set-id letters to keep the documented order, so a character device has two
  // letters: 0020666 gives "Dcrw-rw-rw-".
  if (type == kCharDevice) out += 'c';
  if (mode & kSticky) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) out += (mode & (0400u >> bit)) ? kRWX[bit] : '-';
  return out;
}

std::string rfc3339(std::int64_t unixSeconds, int offsetSeconds) {
  // Shifting before the split lets the date change too: 0 with offset -10800 gives day -1 and
  // 75600 seconds, written 1969-12-31T21:00:00-03:00.
  const std::int64_t wall = unixSeconds + offsetSeconds;
  const std::int64_t days = floorDiv(wall, 86400);
  const std::int64_t secs = wall - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, secs / 3600,
                                secs / 60 % 60, secs % 60);
  const int minutes = offsetSeconds / 60;  // seconds of an offset are not written
  if (minutes == 0) return out + "Z";
  const int a = minutes < 0 ? -minutes : minutes;
  return out + fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string localRFC3339(std::int64_t unixSeconds) { return rfc3339(unixSeconds, localOffset(unixSeconds)); }

Entry makeEntry(std::string_view dir, const sftp::Name& item) {
  const std::uint32_t mode = modeOf(item.attrs);
  Entry e;
  e.name = item.filename;
  e.path = joinPath(dir, item.filename);
  e.directory = (mode & kTypeMask) == kDirectory;
  e.size = static_cast<std::int64_t>(item.attrs.size);
  e.modified = localRFC3339(item.attrs.mtime);
  e.mode = modeText(mode);
  e.type = entryType(mode);
  e.permissions = mode & kPermissionBits;
  return e;
}

ComparisonItem comparisonItem(std::string name, const sftp::Attrs& attrs) {
  const std::uint32_t mode = modeOf(attrs);
  // Keeps the time as raw seconds, so comparing two fingerprints doesn't depend on the local zone.
  return {std::move(name), entryType(mode), static_cast<std::int64_t>(attrs.size), attrs.mtime, mode & kPermissionBits};
}

}  // namespace kv::files
