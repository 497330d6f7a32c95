// Directory listings for the file manager.
#pragma once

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

// Sorts as List does.
void sortEntries(std::vector<Entry>& entries);

// `name` with every character lower-cased (invalid UTF-8 bytes become U+FFFD), the sort key.
std::string lowerName(std::string_view name);

}  // namespace kv::files
