/*
 * Ties a session's contexts, connection, size and failure reason together while several tasks use
 * them. Cancelling the session's context marks its end, and mu is released before calls into the
 * connection. When an operation fails, settle picks the error to report.
 */
#include "host/session.h"

#include "sftp/client.h"

namespace kv::host {

const Error kNotConnected("sessão não conectada");

namespace {
const Error kNoTerminal("esta sessão não tem terminal");
const Error kBadSize("dimensões de terminal inválidas");
constexpr int64_t kMaxTerminalSide = 4096;
}  // namespace

Session::Session(const ContextPtr& parent, std::string sessionID, store::Profile p)
    : id(std::move(sessionID)), profile(std::move(p)) {
  auto [c, cancelFn] = Context::withCancel(parent);
  ctx = std::move(c);
  cancel = std::move(cancelFn);
  auto [t, cancelT] = Context::withCancel(ctx);
  transferCtx = std::move(t);
  cancelTransfers = std::move(cancelT);
  auto [o, endO] = Context::withCancel(ctx);
  opCtx = std::move(o);
  endOps = std::move(endO);
  // Rooted in the background context, so cancelling the session does not yet mark it gone.
  auto [g, markG] = Context::withCancel(Context::background());
  gone = std::move(g);
  markGone = std::move(markG);
}

void Session::noteLoss(transport::Connection& c) {
  auto client = c.Files();
  if (!client) return;
  auto end = (*client)->failure();
  if (!end) return;
  std::lock_guard lock(mu);
  if (!loss) loss = std::move(*end);
}

Error Session::settle(const Context& opCtx, const Error& err) {
  auto why = opCtx.err();
  if (!why) return err;
  // An operation cancelled or timed out alone keeps its own error; loss counts only once the
  // session ended.
  if (ctx->done()) {
    std::lock_guard lock(mu);
    if (loss) return *loss;
  }
  return *why;
}

Result<std::shared_ptr<transport::Connection>> Session::connection() {
  std::lock_guard lock(mu);
  if (!conn || ctx->done()) return kNotConnected;
  return conn;
}

Status Session::updateSize(int64_t newCols, int64_t newRows) {
  if (!hasTerminal()) return kNoTerminal;
  if (newCols < 1 || newCols > kMaxTerminalSide || newRows < 1 || newRows > kMaxTerminalSide) return kBadSize;
  std::lock_guard lock(mu);
  cols = newCols;
  rows = newRows;
  return {};
}

Status Session::applyResize() {
  // Held across Resize and taken before the size is read, so overlapping resizes leave the newest
  // stored size applied.
  std::lock_guard resizeLock(resizeMu);
  std::shared_ptr<transport::Connection> c;
  int64_t w, h;
  {
    std::lock_guard lock(mu);
    c = conn;
    w = cols;
    h = rows;
  }
  if (!c || ctx->done()) return {};
  auto st = c->Resize(w, h);
  // The session ending meanwhile closes the connection under the resize: no longer live, no error.
  if (!st.ok() && ctx->done()) return {};
  return st;
}

void Session::failed(const std::string& text) {
  {
    std::lock_guard lock(mu);
    // Must precede cancel(), since a done context blocks recording.
    if (!ctx->done() && !problem) problem = text;
  }
  cancel();
}

void Session::stop() {
  // Cancelled before conn is read: runSession attaches under mu only while the context is live, so
  // a late connection is either seen here or refused there.
  cancel();
  std::shared_ptr<transport::Connection> c;
  {
    std::lock_guard lock(mu);
    c = conn;
  }
  if (c) closeOnce.call([&] { (void)c->Close(); });
}

}  // namespace kv::host
