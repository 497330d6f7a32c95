// Checked access to remote items for inspections (previews, comparisons): a path walk that proves
// an absolute path reaches its item through real directories only, and a read that proves the file
// did not change while it was copied.
#pragma once

#include <cstdint>
#include <string_view>

#include "files/entry.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

extern const Error kUnverified;       // "não foi possível verificar os dados da comparação"
extern const Error kComparisonLimit;  // "limite da comparação excedido"

// Limits of the paths comparePath takes.
inline constexpr std::size_t kMaxCheckedPath = 4096;
inline constexpr std::size_t kMaxCheckedSlashes = 96;

// Lstats every prefix of `path` (valid UTF-8, absolute, clean, 1..4096 bytes, no NUL, at most 96
// "/"): each must be a directory, except that the last must be a regular file unless
// `directoryExpected`; then the server's real path must be `path` itself. Any violation (a link
// anywhere, a missing item, an error) is kUnverified; an ended `ctx` gives its own error. Returns
// the fingerprint of the item.
Result<ComparisonItem> comparePath(Context& ctx, sftp::Client& client, std::string_view path, bool directoryExpected);

// Copies the regular file at `path` into `sink` and proves it unchanged: the fingerprint from
// comparePath must match the open file's before and after the copy and a second walk afterwards,
// and exactly its size must arrive. kComparisonLimit when the size is above `limit`; kUnverified
// for any change or a failed copy; errors of comparePath, of the open and of an ended `ctx` pass
// through. The file is closed on every way out.
Result<ComparisonItem> readChecked(Context& ctx, sftp::Client& client, std::string_view path, std::int64_t limit,
                                   const sftp::Sink& sink);

}  // namespace kv::files
