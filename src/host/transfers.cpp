// Transfers: "files.upload" and "files.download" start a task that replies once when the transfer
// ends; with a transfer id it is registered (so "files.cancel" can reach it) and reports
// "files.progress" events. The work itself is the remote-files library's; a resumable download works on
// a download the host retains (host/downloads.cpp).
#include "files/download.h"
#include "files/upload.h"
#include "host/app.h"
#include "host/downloads.h"
#include "host/session.h"
#include "ipc/frame.h"
#include "sftp/client.h"

namespace kv::host {

namespace {
const Error& kCannotResume = files::kCannotResume;
const Error kBadTransferID("identificador de transferência inválido");
const Error kTransferStarted("transferência já iniciada");
const Error kNotActive("transferência não está ativa nesta sessão");
}  // namespace

void App::startTransfer(Request& req) {
  auto r = ready(req);
  if (!r) return fail(r.error(), req);
  auto [ctx, cancel] = Context::withCancel(r->session->transferCtx);

  const bool resumption = !req.resumeID.empty() || !req.resumeSession.empty();
  if (resumption && (req.op != "files.download" || req.overwrite || !ipc::validSessionID(req.transferID) ||
                     !ipc::validSessionID(req.resumeID) || !ipc::validSessionID(req.resumeSession))) {
    cancel();
    return fail(kCannotResume, req);
  }
  const bool tracked = !req.transferID.empty();
  std::shared_ptr<RetainedDownload> download;
  if (tracked) {
    if (!ipc::validSessionID(req.transferID)) {
      cancel();
      return fail(kBadTransferID, req);
    }
    std::string keys;
    if (auto* verified = transport::capability<transport::VerifiedHostKeysProvider>(*r->conn)) {
      keys = verified->VerifiedHostKeys();
    }
    std::optional<Error> refused;
    {
      std::lock_guard lock(mu_);
      if (transfers_.count(req.transferID) > 0) {
        refused = kTransferStarted;
      } else {
        if (!req.resumeID.empty()) {
          download = claimDownload(keys, req, r->session->profile);
          if (!download) refused = kCannotResume;
        }
        if (!refused) transfers_[req.transferID] = ActiveTransfer{req.session, cancel, download};
      }
    }
    if (refused) {
      cancel();
      return fail(*refused, req);
    }
  }

  files::Progress progress;
  if (tracked) {
    progress = [this, session = req.session, id = req.transferID](std::int64_t done, std::int64_t total,
                                                                  std::string_view phase) {
      json::Message m;
      m["event"] = "files.progress";
      m["session"] = session;
      m["transferID"] = id;
      m["bytes"] = done;
      m["total"] = total;
      m["phase"] = phase;
      (void)send(std::move(m));
    };
  }
  r->session->transfers.add(1);
  spawn([this, req = std::move(req), s = r->session, conn = r->conn, ctx = ctx, cancel = cancel, tracked,
         progress = std::move(progress), download] {
    auto work = [&]() -> Status {
      auto client = conn->Files();
      // A session that ended meanwhile has closed its connection too: its end is the cause.
      if (!client) return s->settle(*ctx, client.error());
      if (auto why = ctx->err()) return *why;
      if (download) return download->data->Download(*ctx, **client, req.remotePath, req.localPath, progress);
      if (req.op == "files.upload") {
        return files::UploadWithProgress(*ctx, **client, req.localPath, req.remotePath, req.overwrite, progress);
      }
      return files::DownloadWithProgress(*ctx, **client, req.remotePath, req.localPath, req.overwrite, progress);
    };
    Status st = work();
    // Once the context has ended, a failure is that end: a session that closes cancels it before
    // it tears the connection down, and a read may see the connection go first.
    if (!download && !st.ok()) st = s->settle(*ctx, st.error());
    if (download) {
      endResumable(req, download, st);
      cancel();
      return;
    }
    if (tracked) {
      std::lock_guard lock(mu_);
      transfers_.erase(req.transferID);
    }
    if (st.ok()) {
      result(req);
    } else if (tracked && st.error().is(kCanceled) && ctx->done() && !s->transferCtx->done()) {
      json::Message m;
      m["cancelled"] = true;
      result(std::move(m), req);
    } else {
      fail(st.error(), req);
    }
    cancel();
    s->transfers.done();
  });
}

void App::cancelTransfer(Request& req) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(req.transferID);
    if (it != transfers_.end() && it->second.session == req.session) {
      if (auto& d = it->second.download) {
        d->paused = req.pause;
        if (!req.pause) d->discard = true;
        cancel = it->second.cancel;
      } else if (!req.pause) {
        // An ordinary transfer cannot be paused: a pause request does not reach it.
        cancel = it->second.cancel;
      }
    }
  }
  if (!cancel) return fail(kNotActive, req);
  cancel();
  result(req);
}

}  // namespace kv::host
