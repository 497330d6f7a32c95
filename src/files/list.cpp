// List: real path, read directory, Entry per item, sort.
#include "files/list.h"

#include <algorithm>
#include <locale>

#include "util/utf8.h"

namespace kv::files {

namespace {

// Full Unicode case mapping comes from the C.UTF-8 locale's tables; where that locale does not
// exist only ASCII letters fold.
const std::ctype<wchar_t>& wideCtype() {
  // Built on the first call and kept for the whole run, because the facet reference returned below
  // is valid only while a locale holding it exists.
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

char32_t lowerRune(char32_t c) {
  // ASCII is folded without the locale, so it works the same under the fallback: 'A' (0x41) + 0x20
  // is 'a' (0x61).
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // A 16-bit wchar_t would cut a larger code point down to a different character, so those stay
  // unfolded.
  if constexpr (sizeof(wchar_t) < 4) {
    if (c > 0xFFFF) return c;
  }
  const auto lowered = static_cast<char32_t>(wideCtype().tolower(static_cast<wchar_t>(c)));
  return lowered <= 0x10FFFF ? lowered : c;
}

}  // namespace

std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const Decoded d = decodeUtf8(name, i);
    // Each invalid sequence is replaced, so the key is valid UTF-8 even when the name is not.
    appendUtf8(out, lowerRune(d.valid ? d.cp : kReplacementChar));
    i += d.len;
  }
  return out;
}

SortKey sortKey(const Entry& e) { return {e.directory, lowerName(e.name)}; }

void sortEntries(std::vector<Entry>& entries) {
  struct Keyed {
    SortKey key;
    Entry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    // The key must be taken before the entry is moved from. Storing it also means each name is
    // folded once, not at every comparison.
    SortKey k = sortKey(e);
    keyed.push_back({std::move(k), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

Result<std::string> ListEach(Context& ctx, sftp::Client& client, std::string_view path,
                             const std::function<Status(Entry&&)>& each) {
  auto dir = client.realPath(ctx, path.empty() ? std::string_view(".") : path);
  if (!dir) return dir.error();
  const auto round = [&](std::vector<sftp::Name>& names) -> Status {
    for (const auto& item : names) {
      const std::string& n = item.filename;
      // A name with a slash would make a joined path that points somewhere other than a direct
      // child.
      if (n == "." || n == ".." || n.find('/') != std::string::npos) continue;
      // An error from `each` leaves the round here, and readDirEach then ends with it.
      KV_TRY(each(makeEntry(*dir, item)));
    }
    return okStatus();
  };
  KV_TRY(client.readDirEach(ctx, *dir, round));
  // `round` reads `*dir` by reference for each item, so the path may be moved out only after the
  // reading has ended.
  return std::move(*dir);
}

Result<Listing> List(Context& ctx, sftp::Client& client, std::string_view path) {
  Listing out;
  auto dir = ListEach(ctx, client, path, [&out](Entry&& e) {
    out.entries.push_back(std::move(e));
    return okStatus();
  });
  if (!dir) return dir.error();
  out.path = std::move(*dir);
  // Sorting waits for the last round, since a directory can arrive after files.
  sortEntries(out.entries);
  return out;
}

}  // namespace kv::files
