/*
 * Turns RFC 3339 text into UTC seconds by reading digits at fixed columns, and passes mode and
 * time changes on to the sys layer, which does the work on the file.
 */
#include "cli/local_mode.h"

#include <cstring>
#include <ctime>

#include "cli/sys/sys.h"

namespace kv::cli {
namespace {

// The number of `n` digits at text[pos], or -1.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Tested before the loop reads text[k]; a sign or space gives -1 as well, since each byte must
  // be a digit.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (text[k] < '0' || text[k] > '9') return -1;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parseRfc3339(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  int offset = 0;
  const std::string_view zone = t.substr(19);
  // The zone has to start right after the seconds, so a fraction as in "56.5Z" gives nullopt.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // The offset is local time minus UTC: "-03:00" gives -10800, and subtracting that at the end
    // moves 12:34:56 to 15:34:56 UTC.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return sys::utcSeconds(tm) - offset;
}

Status applyLocalMode(const std::string& path, uint32_t mode, std::optional<int64_t> modified) {
  return sys::applyLocalMode(path, mode, modified);
}

}  // namespace kv::cli
