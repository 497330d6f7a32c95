// Directory listings for the file manager.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/entry.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

struct Listing {
  std::string path;  // the server's canonical form of the listed directory
  std::vector<Entry> entries;
};

// Lists `path` ("" is the server's start directory): every item but ".", ".." and names with "/",
// directories first, then by Unicode-lower-cased name as bytes, ties in the server's order. Errors
// of the client pass through.
Result<Listing> List(Context& ctx, sftp::Client& client, std::string_view path);

// The items List lists, handed to `each` in the server's order (unsorted) as each READDIR round
// arrives, so that only what `each` keeps stays in memory; an error from `each` stops the reading
// and is returned. Yields the canonical path of the directory.
Result<std::string> ListEach(Context& ctx, sftp::Client& client, std::string_view path,
                             const std::function<Status(Entry&&)>& each);

// List's order: directories first, then by lowerName; a stable sort keeps ties in the server's
// order.
struct SortKey {
  bool directory = false;
  std::string name;  // lowerName of the entry's name

  bool operator<(const SortKey& o) const {
    if (directory != o.directory) return directory;
    return name < o.name;
  }
};
SortKey sortKey(const Entry& e);

// Sorts as List does.
void sortEntries(std::vector<Entry>& entries);

// `name` with every character lower-cased (invalid UTF-8 bytes become U+FFFD), the sort key.
std::string lowerName(std::string_view name);

}  // namespace kv::files
