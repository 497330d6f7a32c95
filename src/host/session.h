// session: one open terminal or desktop session of the host, named by the front end's id.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "store/profile.h"
#include "transport/connection.h"
#include "util/context.h"
#include "util/once.h"
#include "util/queue.h"
#include "util/waitgroup.h"

namespace kv::host {

struct DesktopSession;

extern const Error kNotConnected;  // "sessão não conectada"

// The reply to an operation that failed with `err` under `ctx`. Ending a context also breaks the
// operation's I/O, and which of the two errors surfaces first is a race: once the context has
// ended, its own error ("context canceled", "context deadline exceeded") is the answer.
inline Error settled(const Context& ctx, const Error& err) {
  if (auto why = ctx.err()) return *why;
  return err;
}

struct Session {
  Session(const ContextPtr& parent, std::string id, store::Profile profile);

  bool allowWSL = false;
  bool desktop = false;  // a desktop session (no terminal)
  std::shared_ptr<DesktopSession> desk;  // set for desktop sessions
  std::chrono::seconds keepAlive{0};
  std::vector<std::string> identityFiles;  // SSH: tried after the profile's key or the agent
  const std::string id;
  const store::Profile profile;
  ContextPtr ctx;
  CancelFunc cancel;

  std::mutex mu;        // guards conn, cols, rows, problem, monitor and diagnostic fields
  std::mutex resizeMu;  // serialises resizes
  std::shared_ptr<transport::Connection> conn;
  int64_t cols = 80;
  int64_t rows = 24;
  std::optional<std::string> problem;
  // The SFTP client's end when the session ended with the loss of its connection.
  std::optional<Error> loss;
  std::string monitorID;
  CancelFunc monitorCancel;
  std::string diagnosticID;
  CancelFunc diagnosticCancel;

  BoundedQueue<std::string> input{32};
  Once closeOnce;
  // The transfers' parent context and their count: a cancelled transfer still needs the
  // connection to remove its temporary file on the server, so closing the session ends the
  // transfers first and gives them a moment before the connection goes.
  ContextPtr transferCtx;
  CancelFunc cancelTransfers;
  WaitGroup transfers;
  // The context of the session's other operations (file ops, edits, inspections, tunnel starts,
  // monitor and diagnostics): "session.close" ends it before it replies, so that every operation still under
  // way answers with the close, never with what the server said after it.
  ContextPtr opCtx;
  CancelFunc endOps;
  // Set by "session.close" before it replies: from then on the session and its tunnels are gone
  // for requests, while its transfers still finish their clean-up.
  std::atomic<bool> closing{false};
  // Gone for new requests: closed, or ended.
  bool ended() const { return closing.load() || ctx->done(); }
  // Cancelled once the session has left the host's table and sent its final state.
  ContextPtr gone;
  CancelFunc markGone;
  // A "session.open" of this id waits for this closed session to be gone (guarded by the host mutex).
  bool reopening = false;

  bool hasTerminal() const { return !desktop && profile.kind != "sftp"; }

  // The attached connection; "sessão não conectada" before it is attached or once the session ended.
  Result<std::shared_ptr<transport::Connection>> connection();
  // Stores a new size: "esta sessão não tem terminal", "dimensões de terminal inválidas".
  Status updateSize(int64_t newCols, int64_t newRows);
  // Applies the stored size to the connection, if there is one and the session is live.
  Status applyResize();
  // Records the first failure (while the session is live) and cancels the session.
  void failed(const std::string& text);
  // Keeps the SFTP client's end as the session's loss, before the session's context ends for it.
  void noteLoss(transport::Connection& c);
  // The reply of an operation that failed with `err` under `opCtx` (the session's context or a
  // child): once that context has ended, the loss of the connection when the session ended with
  // one, else the context's own error (see settled). Both ways the same text, whichever of the end
  // and the operation's I/O error came first.
  Error settle(const Context& opCtx, const Error& err);
  // Cancels the session and closes its connection exactly once.
  void stop();
};

}  // namespace kv::host
