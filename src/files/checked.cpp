// comparePath and readChecked.
#include "files/checked.h"

#include <algorithm>
#include <string>

#include "files/paths.h"
#include "util/utf8.h"

namespace kv::files {

// Remote paths are judged here purely by the answers to SFTP requests. comparePath looks at every
// prefix from the root down and then compares the server's real path; readChecked puts one copy
// between two such walks and two looks at the open handle, each of which must equal the first
// fingerprint. Bytes reach the sink before the last checks run, so a caller may rely on them only
// once the result is ok.
const Error kUnverified = Error::sentinel("não foi possível verificar os dados da comparação");
const Error kComparisonLimit = Error::sentinel("limite da comparação excedido");

namespace {

// Runs before any request is sent. The slash limit also bounds the work of a walk, which costs one
// lstat per slash.
bool checkedPathShape(std::string_view path) {
  return !path.empty() && path.size() <= kMaxCheckedPath && path.front() == '/' && validUtf8(path) &&
         path.find('\0') == std::string_view::npos &&
         static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) <= kMaxCheckedSlashes &&
         cleanPath(path) == path;
}

// The context's error once it has ended, else `err`.
Error orContext(Context& ctx, const Error& err) {
  if (auto why = ctx.err()) return *why;
  return err;
}

}  // namespace

Result<ComparisonItem> comparePath(Context& ctx, sftp::Client& client, std::string_view path, bool directoryExpected) {
  if (!checkedPathShape(path)) return kUnverified;
  // For "/" this is empty, so the loop runs once with an empty element and looks at the root
  // itself.
  const std::string_view rest = path.substr(1);
  std::string prefix = "/";
  ComparisonItem last;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', at);
    const std::string_view elem =
        rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool isLast = slash == std::string_view::npos;
    if (auto why = ctx.err()) return *why;
    prefix = joinPath(prefix, elem);
    auto st = client.lstat(ctx, prefix);
    if (!st) return orContext(ctx, kUnverified);
    const std::string type = entryType(modeOf(*st));
    const bool wantDirectory = !isLast || directoryExpected;
    if (type != (wantDirectory ? "directory" : "file")) return kUnverified;
    if (isLast) {
      last = comparisonItem(baseName(prefix), *st);
      break;
    }
    at = slash + 1;
  }
  if (auto why = ctx.err()) return *why;
  auto real = client.realPath(ctx, path);
  if (!real) return orContext(ctx, kUnverified);
  if (*real != path) return kUnverified;
  return last;
}

Result<ComparisonItem> readChecked(Context& ctx, sftp::Client& client, std::string_view path, std::int64_t limit,
                                   const sftp::Sink& sink) {
  auto first = comparePath(ctx, client, path, false);
  if (!first) return first.error();
  const ComparisonItem f = std::move(*first);
  if (f.size < 0 || f.size > limit) return kComparisonLimit;
  if (auto why = ctx.err()) return *why;
  auto h = client.open(ctx, path, sftp::kOpenRead);
  if (!h) return h.error();
  // CLOSE goes out even when ctx has ended; the reply does not matter then.
  struct Closer {
    Context& ctx;
    sftp::Client& client;
    // Refers to h, which is declared earlier and so is still alive when this destructor runs.
    const sftp::Handle& h;
    ~Closer() { (void)client.closeHandle(ctx, h); }
  } closer{ctx, client, *h};

  const auto sameAsFirst = [&]() -> Status {
    auto st = client.fstat(ctx, *h);
    if (!st) return orContext(ctx, kUnverified);
    // The fstat reply carries no name, so the first one is reused and only the attributes can
    // differ.
    if (comparisonItem(f.name, *st) != f) return kUnverified;
    return {};
  };
  KV_TRY(sameAsFirst());
  const auto want = static_cast<std::uint64_t>(f.size);
  // One byte more than expected is requested so that growth shows: for 12 bytes up to 13 are read,
  // and a 13th makes the count wrong.
  auto copied = client.readFile(ctx, *h, 0, want + 1, sink);
  if (!copied || *copied != want) return orContext(ctx, kUnverified);
  if (auto why = ctx.err()) return *why;
  KV_TRY(sameAsFirst());
  // The handle keeps naming the opened file, so only a new walk can notice that the path now leads
  // to another item.
  auto again = comparePath(ctx, client, path, false);
  if (!again) return orContext(ctx, kUnverified);
  if (*again != f) return kUnverified;
  return f;
}

}  // namespace kv::files
