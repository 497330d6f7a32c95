// CompareList and CompareHash.
#include "files/compare.h"

#include <set>

#include "files/checked.h"
#include "files/transfer.h"
#include "util/utf8.h"

namespace kv::files {
namespace {

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
constexpr std::size_t kMaxItemName = 255;

bool validItemName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set of forbidden characters; a view made from the
  // bare literal would end before it.
  return !name.empty() && name.size() <= kMaxItemName && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && validUtf8(name);
}

}  // namespace

Result<std::vector<ComparisonItem>> CompareList(Context& ctx, sftp::Client& client, std::string_view path) {
  auto before = comparePath(ctx, client, path, true);
  if (!before) return before.error();
  auto names = client.readDirAll(ctx, path);
  if (!names) return names.error();
  // The directory's own "." and ".." are no items of it (servers commonly list them).
  std::erase_if(*names, [](const sftp::Name& n) { return n.filename == "." || n.filename == ".."; });
  // Counted after the dot entries are gone, so 4096 real items pass even when the server lists "."
  // and ".." as well.
  if (names->size() > kMaxComparedEntries) return kComparisonLimit;

  std::vector<ComparisonItem> items;
  items.reserve(names->size());
  // The views point into the strings of names, so that vector must stay unchanged while this set
  // is in use.
  std::set<std::string_view> seen;
  for (const auto& n : *names) {
    if (auto why = ctx.err()) return *why;
    if (!validItemName(n.filename) || !seen.insert(n.filename).second) return kUnverified;
    items.push_back(comparisonItem(n.filename, n.attrs));
  }
  auto after = comparePath(ctx, client, path, true);
  // A second look that fails counts as a change, and it must be tested before after is
  // dereferenced.
  if (!after || *after != *before) return kUnverified;
  return items;
}

Result<HashedItem> CompareHash(Context& ctx, sftp::Client& client, std::string_view path) {
  Hasher hash;
  auto item = readChecked(ctx, client, path, kMaxHashedBytes, [&](std::string_view bytes) -> Status {
    hash.add(bytes);
    return {};
  });
  if (!item) return item.error();
  return HashedItem{std::move(*item), hash.finish().hex};
}

}  // namespace kv::files
