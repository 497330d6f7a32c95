// The host side of remote file management: the management ops over the session's SFTP client,
// and the session's inspection slot (one bounded, cancellable inspection at a time per session)
// that serves image previews.
#include <algorithm>
#include <charconv>
#include <chrono>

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

// An entry's JSON object, written straight into `out`: a listing encodes thousands of them, and a
// tree of values for each would cost more than the rest of the listing.
void encodeEntry(std::string& out, const files::Entry& e) {
  const auto number = [&out](auto v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out += R"({"name":)";
  json::encodeStringTo(out, e.name);
  out += R"(,"path":)";
  json::encodeStringTo(out, e.path);
  out += e.directory ? R"(,"directory":true,"size":)" : R"(,"directory":false,"size":)";
  number(e.size);
  out += R"(,"modified":)";
  json::encodeStringTo(out, e.modified);
  out += R"(,"mode":)";
  json::encodeStringTo(out, e.mode);
  out += R"(,"type":)";
  json::encodeStringTo(out, e.type);
  out += R"(,"permissions":)";
  number(e.permissions);
  out += '}';
}

// The listing's reply, its entries encoded one by one as the directory is read, against the reply
// limit: a listing too large for a reply stops being read as soon as its text passes the limit, so
// neither the rest of the directory nor a tree of values is ever held for it. Only each entry's
// text and sort key are kept.
Result<json::Message> listing(Context& ctx, sftp::Client& client, const std::string& path, std::size_t& count) {
  struct Encoded {
    files::SortKey key;
    std::string text;
  };
  std::vector<Encoded> encoded;
  std::size_t size = 1;  // "["
  const auto each = [&](files::Entry&& e) -> Status {
    ++count;
    Encoded x{files::sortKey(e), {}};
    encodeEntry(x.text, e);
    size += x.text.size() + (encoded.empty() ? 0 : 1);
    if (size > ipc::kMaxControlPayload) return ipc::kResponseTooLarge;
    encoded.push_back(std::move(x));
    return okStatus();
  };
  auto dir = files::ListEach(ctx, client, path, each);
  if (!dir) return dir.error();
  std::stable_sort(encoded.begin(), encoded.end(), [](const Encoded& a, const Encoded& b) { return a.key < b.key; });
  json::Raw entries;
  entries.text.reserve(size + 1);
  entries.text.push_back('[');
  for (auto& x : encoded) {
    if (entries.text.size() > 1) entries.text.push_back(',');
    entries.text += x.text;
    x = {};
  }
  entries.text.push_back(']');
  json::Message m;
  m["path"] = std::move(*dir);
  m["entries"] = std::move(entries);
  return m;
}

// Entries past which a listing's memory is handed back to the system once it is freed.
constexpr std::size_t kLargeListing = 10000;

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
      auto m = listing(ctx, c, req.path, count);
      if (!m) {
        fail(s.settle(ctx, m.error()), req);
      } else if (ctx.done()) {
        fail(s.settle(ctx, kCanceled), req);  // the listing came after the end
      } else {
        result(std::move(*m), req);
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
