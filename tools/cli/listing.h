// The table of `sftp ls`: one line per entry, in the core's order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::cli {

struct ListingRow {
  std::string mode;  // the core's mode text, "drwxr-xr-x"
  int64_t size = 0;
  std::string modified;  // the core's RFC 3339 time
  std::string name;
};

// `text` with every control character (C0, DEL and the C1 range) shown as '?': names come from
// the server and must not drive the terminal.
std::string printable(std::string_view text);

// "MODE  SIZE  YYYY-MM-DD HH:MM:SS  NAME" lines: modes left-aligned, sizes right-aligned to the
// widest, the time in the core's local zone without its offset.
std::string listingTable(const std::vector<ListingRow>& rows);

}  // namespace kv::cli
