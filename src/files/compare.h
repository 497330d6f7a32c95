// Directory comparison: what the front end needs to compare a remote directory with another one,
// proven consistent while it was read. A listing of one level with a fingerprint per item, and
// the SHA-256 of one regular file with its fingerprint; both reach their items through real
// directories only (the checked walk and read), never through a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/entry.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

inline constexpr std::size_t kMaxComparedEntries = 4096;
inline constexpr std::int64_t kMaxHashedBytes = 8 * 1024 * 1024;

// The items of the directory `path` in the order the server listed them, each fingerprinted from
// the listing's own attributes (a link is listed as a link). More than 4096 entries:
// kComparisonLimit. A bad or repeated name, or a directory that changed while it was listed:
// kUnverified. The whole answer or nothing.
Result<std::vector<ComparisonItem>> CompareList(Context& ctx, sftp::Client& client, std::string_view path);

// The fingerprint of the regular file `path` and the SHA-256 of its contents (lower-case hex).
// Larger than 8 MiB: kComparisonLimit.
struct HashedItem {
  ComparisonItem item;
  std::string sha256;
};
Result<HashedItem> CompareHash(Context& ctx, sftp::Client& client, std::string_view path);

}  // namespace kv::files
