// The host side of remote file management: the management ops over the session's SFTP client,
// and the session's inspection slot (one bounded, cancellable inspection at a time per session)
// that serves image previews.
#include <chrono>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "files/checked.h"
#include "files/compare.h"
#include "files/editor.h"
#include "files/list.h"
#include "files/manage.h"
#include "files/preview.h"
#include "host/app.h"
#include "host/session.h"
#include "ipc/frame.h"
#include "ipc/writer.h"
#include "util/encoding.h"

namespace kv::host {

namespace {

const Error kUnknownFilesOp("operação de arquivos desconhecida");
const Error kModeMissing("informe as permissões do item");

constexpr auto kInspectionLimit = std::chrono::seconds(45);

json::Value entryValue(const files::Entry& e) {
  return json::Object{
      {"name", e.name},         {"path", e.path}, {"directory", e.directory}, {"size", e.size},
      {"modified", e.modified}, {"mode", e.mode}, {"type", e.type},           {"permissions", e.permissions},
  };
}

// The entries as one JSON array, encoded one by one against the reply limit: a listing too large
// for a reply stops being built as soon as its text passes the limit, and no tree of values is
// made for it at all.
Result<json::Raw> encodeEntries(const std::vector<files::Entry>& entries) {
  json::Raw out;
  out.text.push_back('[');
  for (const auto& e : entries) {
    if (out.text.size() > 1) out.text.push_back(',');
    KV_TRY(json::encodeTo(out.text, entryValue(e)));
    if (out.text.size() > ipc::kMaxControlPayload) return ipc::kResponseTooLarge;
  }
  out.text.push_back(']');
  return out;
}

// Entries past which a listing's memory is handed back to the system once it is freed; the
// allocator would otherwise keep the peak of one large listing for the process's life.
constexpr std::size_t kLargeListing = 10000;

void giveMemoryBack() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

// The editor's ops that need no session lookup first.
bool isEditOp(const std::string& op) {
  return op == "files.edit.list" || op == "files.edit.draft" || op == "files.edit.save" || op == "files.edit.resume";
}

json::Value itemValue(const files::ComparisonItem& it) {
  return json::Object{
      {"name", it.name},         {"kind", it.kind},
      {"size", it.size},         {"modified", it.modified},
      {"permissions", it.permissions},
  };
}

Result<json::Message> compareListing(Context& ctx, sftp::Client& client, const std::string& path) {
  auto items = files::CompareList(ctx, client, path);
  if (!items) return items.error();
  json::Array list;
  list.reserve(items->size());
  for (const auto& it : *items) list.push_back(itemValue(it));
  json::Message m;
  m["items"] = std::move(list);
  return m;
}

Result<json::Message> compareHashing(Context& ctx, sftp::Client& client, const std::string& path) {
  auto hashed = files::CompareHash(ctx, client, path);
  if (!hashed) return hashed.error();
  json::Message m;
  m["item"] = itemValue(hashed->item);
  m["sha256"] = hashed->sha256;
  return m;
}

}  // namespace

void App::handleFiles(Request& req) {
  if (isEditOp(req.op)) return handleEdit(req);
  auto r = ready(req);
  if (!r) return fail(r.error(), req);
  Context& ctx = *r->session->opCtx;
  auto client = r->conn->Files();
  Session& s = *r->session;
  if (!client) return fail(s.settle(ctx, client.error()), req);
  sftp::Client& c = **client;

  Status done;
  if (req.op == "files.list") {
    std::size_t count = 0;
    {
      auto listing = files::List(ctx, c, req.path);
      if (!listing) return fail(s.settle(ctx, listing.error()), req);
      count = listing->entries.size();
      auto entries = encodeEntries(listing->entries);
      if (ctx.done()) {
        fail(s.settle(ctx, kCanceled), req);  // the listing came after the end
      } else if (!entries) {
        fail(entries.error(), req);
      } else {
        json::Message m;
        m["path"] = std::move(listing->path);
        listing->entries = {};
        m["entries"] = std::move(*entries);
        result(std::move(m), req);
      }
    }
    if (count > kLargeListing) giveMemoryBack();
    return;
  } else if (req.op == "files.edit.open") {
    auto ed = editor();
    if (!ed) return fail(ed.error(), req);
    auto opened = ed->Open(ctx, c, r->session->id, req.remotePath, r->session->profile);
    if (!opened) return fail(s.settle(ctx, opened.error()), req);
    if (ctx.done()) return fail(s.settle(ctx, kCanceled), req);
    json::Message m;
    m["editID"] = opened->edit.id;
    m["text"] = std::move(opened->text);
    return result(std::move(m), req);
  } else if (req.op == "files.mkdir") {
    done = files::Mkdir(ctx, c, req.remotePath);
  } else if (req.op == "files.rename") {
    done = files::Rename(ctx, c, req.remotePath, req.newPath);
  } else if (req.op == "files.remove") {
    done = files::Remove(ctx, c, req.remotePath);
  } else if (req.op == "files.chmod") {
    if (!req.mode) return fail(kModeMissing, req);
    // A negative value becomes a huge one and is refused as out of range.
    done = files::Chmod(ctx, c, req.remotePath, static_cast<std::uint64_t>(*req.mode));
  } else {
    return fail(kUnknownFilesOp, req);
  }
  // An answer that came after the context ended is that end too, whatever the server said.
  if (!done || ctx.done()) return fail(s.settle(ctx, done ? kCanceled : done.error()), req);
  result(req);
}

Result<json::Message> App::inspect(Context& ctx, transport::Connection& conn, const Request& req) {
  auto client = conn.Files();
  if (!client) return client.error();
  if (req.op == "files.preview") {
    auto image = files::Preview(ctx, **client, req.path);
    if (!image) return image.error();
    json::Message m;
    m["image"] = base64Encode(*image);
    return m;
  }
  if (req.op == "files.compare.list") return compareListing(ctx, **client, req.path);
  if (req.op == "files.compare.hash") return compareHashing(ctx, **client, req.path);
  return files::kUnverified;
}

void App::compareFiles(Request& req) {
  if (!ipc::validSessionID(req.comparisonID)) return fail(files::kUnverified, req);
  if (req.op == "files.compare.cancel") {
    CancelFunc cancel;
    {
      std::lock_guard lock(comparingMu_);
      auto it = comparing_.find(req.session);
      if (it != comparing_.end() && it->second->id == req.comparisonID) cancel = it->second->cancel;
    }
    if (cancel) cancel();
    return result(req);
  }

  auto r = ready(req);
  if (!r) return fail(r.error(), req);
  auto [ctx, cancel] = Context::withTimeout(r->session->opCtx, kInspectionLimit);
  auto op = std::make_shared<ComparisonOperation>(ComparisonOperation{req.comparisonID, cancel});
  bool stored;
  {
    std::lock_guard lock(comparingMu_);
    stored = comparing_.emplace(req.session, op).second;
  }
  if (!stored) {
    cancel();
    return fail(files::kUnverified, req);
  }
  spawn([this, conn = r->conn, ctx = ctx, op, req = std::move(req)] {
    auto answer = inspect(*ctx, *conn, req);
    {
      std::lock_guard lock(comparingMu_);
      auto it = comparing_.find(req.session);
      if (it != comparing_.end() && it->second == op) comparing_.erase(it);
    }
    const bool preview = req.op == "files.preview";
    const Error& failure = preview ? files::kPreviewUnavailable : files::kUnverified;
    if (!preview && !answer && answer.error().is(files::kComparisonLimit)) {
      json::Message m;
      m["limitReached"] = true;
      result(std::move(m), req);
    } else if (!answer || ctx->done()) {
      fail(failure, req);
    } else {
      result(std::move(*answer), req);
    }
    op->cancel();
  });
}

}  // namespace kv::host
