// The host side of the remote editor: "files.edit.list", "files.edit.draft", "files.edit.save" and
// "files.edit.resume" (reached from handleFiles before any session lookup). Requests on one edit
// are serialised by that edit's lock, held until the reply has gone out; different edits and the
// listing run in parallel.
#include "files/editor.h"
#include "host/app.h"
#include "host/session.h"
#include "ipc/frame.h"
#include "store/store.h"

namespace kv::host {

namespace {
const Error kOtherSession("edição pertence a outra sessão");
const Error kSaveSessionGone("sessão indisponível. O rascunho privado foi preservado");
// Only a host made without a store (in tests) has no data directory for the edits.
const Error kNoDataDir("diretório de dados indisponível");
}  // namespace

Result<files::Editor> App::editor() const {
  if (store_ == nullptr) return kNoDataDir;
  return files::Editor(store_->Dir() + "/edits");
}

std::shared_ptr<std::mutex> App::editLock(const std::string& id) {
  std::lock_guard lock(editLocksMu_);
  auto& m = editLocks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void App::handleEdit(Request& req) {
  auto editor = this->editor();
  if (!editor) return fail(editor.error(), req);
  const files::Editor& ed = *editor;
  if (req.op == "files.edit.list") {
    auto edits = ed.List();
    if (!edits) return fail(edits.error(), req);
    json::Array list;
    list.reserve(edits->size());
    for (const auto& e : *edits) list.push_back(files::editValue(e));
    json::Message m;
    m["edits"] = std::move(list);
    return result(std::move(m), req);
  }
  if (!ipc::validSessionID(req.editID)) return fail(files::kBadEditID, req);
  const auto mu = editLock(req.editID);
  std::lock_guard held(*mu);

  auto edit = ed.Load(req.editID);
  if (!edit) return fail(edit.error(), req);

  if (req.op == "files.edit.resume") {
    auto r = ready(req);
    if (!r) return fail(r.error(), req);
    auto bound = ed.Rebind(r->session->id, std::move(*edit), r->session->profile);
    if (!bound) return fail(bound.error(), req);
    auto draft = ed.Draft(*bound);
    if (!draft) return fail(draft.error(), req);
    json::Message m;
    m["editID"] = bound->id;
    m["text"] = std::move(*draft);
    m["remotePath"] = bound->remotePath;
    if (auto base = ed.Original(*bound)) m["originalText"] = std::move(*base);
    return result(std::move(m), req);
  }

  // "files.edit.draft" and "files.edit.save".
  if (!req.session.empty() && req.session != edit->session) return fail(kOtherSession, req);
  const std::string_view text = req.text.view();
  if (req.op == "files.edit.draft") {
    auto persisted = ed.PersistDraft(text, std::move(*edit));
    if (!persisted) return fail(persisted.error(), req);
    return result(req);
  }

  // The draft is safe on disk before the session is even looked at.
  auto persisted = ed.PersistDraft(text, std::move(*edit));
  if (!persisted) return fail(persisted.error(), req);
  req.session = persisted->session;
  auto r = ready(req);
  if (!r) return fail(kSaveSessionGone, req);
  // A session that ends under the save answers as one already gone: the draft is kept either way.
  const Context& ctx = *r->session->opCtx;
  auto client = r->conn->Files();
  if (!client) return fail(ctx.done() ? kSaveSessionGone : client.error(), req);
  if (auto st = ed.Save(*r->session->opCtx, **client, text, *persisted); !st) {
    return fail(ctx.done() ? kSaveSessionGone : st.error(), req);
  }
  result(req);
}

}  // namespace kv::host
