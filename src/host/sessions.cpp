// Terminal sessions: opening, the session task (connection set-up, output to terminal frames,
// input from terminal frames), resizing, closing and the state events.
#include <algorithm>

#include "host/app.h"
#include "host/desktop.h"
#include "host/session.h"
#include "ipc/frame.h"
#include "store/store.h"
#include "store/validate.h"
#include "transport/errors.h"
#include "transport/open.h"

namespace kv::host {

const Error kNoSession("sessão inexistente ou encerrada");
// How long a closing session waits for its cancelled transfers' clean-up: a request or two each;
// a server that answers none in this time keeps its temporary files.
constexpr auto kTransferCleanupGrace = std::chrono::seconds(3);

namespace {
const Error kBadSessionID("identificador da sessão inválido");
const Error kWSLConfirm("Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil.");
const Error kBadSize("dimensões de terminal inválidas");
const Error kBadKeepAlive("intervalo SSH inválido");
const Error kBadIdentityFiles("arquivos de identidade SSH inválidos");
constexpr std::size_t kMaxIdentityFiles = 16;
const Error kSessionInUse("identificador da sessão já está em uso");
const char* const kSFTPInterrupted = "A conexão SFTP foi interrompida.";
const char* const kWriteFailed = "falha ao escrever no terminal";
const char* const kInputFull = "fila de entrada do terminal cheia";
constexpr int64_t kMaxTerminalSide = 4096;
constexpr int64_t kMaxKeepAlive = 3600;
constexpr std::size_t kReadBuffer = 16384;

// Runs `fn` when the scope ends.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;
}  // namespace

Result<std::shared_ptr<Session>> App::findSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // An ended session leaves the table a moment later; requests in between get the same answer as
  // after, whichever way that moment falls.
  if (it == sessions_.end() || it->second->ended()) return kNoSession;
  return it->second;
}

Result<App::Ready> App::ready(const Request& req) {
  std::shared_ptr<Session> s;
  if (req.sessionResolved && (!req.handledSession || req.handledSession->id == req.session)) {
    if (!req.handledSession) return kNoSession;
    s = req.handledSession;
    // The session ended or was closed after the request came, so under the request: the same
    // answer as for a request already under way.
    if (s->opCtx->done()) return s->settle(*s->opCtx, kNoSession);
  } else {
    auto found = findSession(req.session);
    if (!found) return found.error();
    s = std::move(*found);
  }
  auto conn = s->connection();
  if (!conn) return s->settle(*s->ctx, conn.error());
  return Ready{std::move(s), std::move(*conn)};
}

void App::sendState(const Session& s, const std::string& state, const std::string& message,
                    std::optional<bool> retryable) {
  json::Message m;
  m["event"] = "state";
  m["session"] = s.id;
  m["state"] = state;
  m["message"] = message;
  if (retryable) m["retryable"] = *retryable;
  (void)send(std::move(m));
}

void App::openSession(Request& req) {
  if (!ipc::validSessionID(req.session)) return fail(kBadSessionID, req);
  std::shared_ptr<DesktopSession> desk;
  auto profile = req.op == "desktop.open" ? prepareDesktop(req, desk) : store::NormalizedSession(req.profile);
  if (!profile) return fail(profile.error(), req);
  const std::string& kind = profile->kind;
  if ((kind == "x11" || kind == "mosh") && (!req.allowWSL || !profile->keyPath.empty() || !profile->jumpHosts.empty())) {
    return fail(kWSLConfirm, req);
  }
  int64_t cols = req.cols < 1 ? 80 : req.cols;
  int64_t rows = req.rows < 1 ? 24 : req.rows;
  if (cols > kMaxTerminalSide || rows > kMaxTerminalSide) return fail(kBadSize, req);
  if (req.keepAliveSeconds < 0 || req.keepAliveSeconds > kMaxKeepAlive) return fail(kBadKeepAlive, req);
  if (req.identityFiles.size() > kMaxIdentityFiles ||
      std::any_of(req.identityFiles.begin(), req.identityFiles.end(), [](const std::string& path) {
        return path.empty() || path.size() > store::kMaxFieldBytes || path.find('\0') != std::string::npos ||
               !store::validKeyReference(path);
      })) {
    return fail(kBadIdentityFiles, req);
  }

  auto s = std::make_shared<Session>(ctx_, req.session, std::move(*profile));
  s->allowWSL = req.allowWSL;
  s->desktop = desk != nullptr;
  s->desk = std::move(desk);
  s->keepAlive = std::chrono::seconds(req.keepAliveSeconds);
  if (s->profile.kind == "ssh" || s->profile.kind == "sftp") s->identityFiles = req.identityFiles;
  s->cols = cols;
  s->rows = rows;
  std::shared_ptr<Session> closed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.session);
    // A session closed by "session.close" still cleans up for a moment; an open of its id after
    // the close's reply waits for it to be gone (one such open at a time), so that its final state
    // comes first and nothing of it can reach the new session.
    if (it != sessions_.end() && it->second->closing.load() && !it->second->reopening) {
      it->second->reopening = true;
      reopenedIds_.insert(req.session);
      closed = it->second;
    } else if (it != sessions_.end() || clouds_.count(req.session) > 0 || reopenedIds_.count(req.session) > 0) {
      s->cancel();
      return fail(kSessionInUse, req);
    } else {
      sessions_[req.session] = s;
    }
  }
  if (!closed) return startSession(s, req);
  spawn([this, s, closed, req = std::move(req)]() mutable {
    auto [waitCtx, stopWaiting] = Context::withCancel(ctx_);
    auto hook = closed->gone->afterCancel(stopWaiting);
    waitCtx->wait();
    closed->gone->removeHook(hook);
    stopWaiting();
    bool taken = true;
    {
      std::lock_guard lock(mu_);
      reopenedIds_.erase(req.session);
      if (!ctx_->done() && sessions_.count(req.session) == 0 && clouds_.count(req.session) == 0) {
        sessions_[req.session] = s;
        taken = false;
      }
    }
    if (taken) {
      s->cancel();
      return fail(kSessionInUse, req);
    }
    startSession(s, req);
  });
}

void App::startSession(const std::shared_ptr<Session>& s, Request& req) {
  result(req);
  sendState(*s, "connecting", "", std::nullopt);
  spawn([this, s] { runSession(s); });
}

transport::Config App::sessionConfig(Session& s) {
  const store::Profile& p = s.profile;
  transport::Config c;
  for (const auto& j : p.jumpHosts) c.jumpHosts.push_back({j.host, j.user, j.keyPath, j.port});
  if (store_ != nullptr) c.knownHostsPath = store_->Dir() + "/known_hosts";
  c.allowWSL = s.allowWSL;
  c.keepAlive = s.keepAlive;
  c.identityFiles = s.identityFiles;
  c.telnetEnter = p.telnetEnter;
  c.localShell = p.localShell;
  c.kind = p.kind;
  c.host = p.host;
  c.user = p.user;
  c.port = p.port;
  c.keyPath = p.keyPath;
  c.workingDirectory = p.workingDirectory;
  {
    std::lock_guard lock(s.mu);
    c.cols = s.cols;
    c.rows = s.rows;
  }
  c.serialDevice = p.serialDevice;
  c.baudRate = p.baudRate;
  c.dataBits = p.dataBits;
  c.stopBits = p.stopBits;
  c.parity = p.parity;
  c.flowControl = p.flowControl;
  c.serialDTR = p.serialDTR;
  c.serialRTS = p.serialRTS;
  c.serialIdentity = p.serialIdentity;
  return c;
}

void App::runSession(const std::shared_ptr<Session>& s) {
  std::string state = "closed", message;
  bool retry = false;
  Finally ending{[&] {
    {
      std::lock_guard lock(s->mu);
      if (s->problem) {
        state = "failed";
        message = *s->problem;
      }
    }
    s->stop();
    closeSessionTunnels(s->id);
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(s->id);
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    const bool retryable = s->profile.kind == "ssh" && state == "failed" && retry;
    sendState(*s, state, message, retryable);
    s->markGone();
  }};
  auto setFailed = [&](const std::string& text) {
    state = "failed";
    message = text;
  };

  if (s->desk) {
    auto st = runDesktop(s);
    if (!st && !s->ctx->done()) setFailed(st.error().text());
    return;
  }

  transport::Ask ask = [this, s](Context& ctx, const transport::Challenge& ch) { return this->ask(*s, ctx, ch); };
  auto opened = transport::Open(s->ctx, ask, sessionConfig(*s));
  if (!opened) {
    if (!s->ctx->done()) {
      setFailed(opened.error().text());
      retry = transport::IsInterruptedSSH(opened.error());
    }
    return;
  }
  std::shared_ptr<transport::Connection> conn = *opened;

  Status attached;
  {
    std::lock_guard lock(s->mu);
    if (s->ctx->done()) {
      attached = *s->ctx->err();
    } else {
      s->conn = conn;
    }
  }
  if (attached.ok()) attached = s->applyResize();
  if (!attached.ok()) {
    s->closeOnce.call([&] { (void)conn->Close(); });
    (void)conn->Wait();
    if (!s->ctx->done()) setFailed(attached.error().text());
    return;
  }

  sendState(*s, "ready", "", std::nullopt);

  if (s->profile.kind == "sftp") {
    // The route ends after its SFTP client: the client's end is known before the context ends.
    (void)conn->Wait();
    if (!s->ctx->done()) {
      s->noteLoss(*conn);
      setFailed(kSFTPInterrupted);
    }
    return;
  }

  WaitGroup inputDone;
  inputDone.add(1);
  spawn([s, conn, &inputDone] {
    // A write fails once the connection has ended or been closed (its program ended, its peer or
    // line went away), and that end reaches the read loop and Wait as well: the end is the outcome,
    // whichever of the two the session sees first. Input after it is dropped rather than left to
    // fill the queue. Only a write that claims success without writing fails the session.
    bool writable = true;
    for (;;) {
      auto chunk = s->input.pop(*s->ctx);
      if (!chunk) break;
      if (!writable) continue;
      auto n = conn->Write(std::span<const char>(chunk->data(), chunk->size()));
      if (!n) {
        writable = false;
      } else if (*n == 0) {
        s->failed(kWriteFailed);
        s->stop();
        break;
      }
    }
    inputDone.done();
  });

  std::string buf(kReadBuffer, '\0');
  for (;;) {
    auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().is(kEOF)) {
        s->failed(n.error().text());
        s->stop();
      }
      break;
    }
    if (*n == 0) continue;
    if (!writer_.bytes(s->id, std::string_view(buf.data(), *n)).ok()) {
      cancel_();
      s->stop();
      break;
    }
  }

  if (s->ctx->done()) s->stop();
  Status status = conn->Wait();
  retry = transport::IsInterruptedSSH(status);
  if (!status.ok() && !s->ctx->done()) {
    setFailed(status.error().text());
  } else if (status.ok()) {
    message.clear();
  }
  s->stop();
  inputDone.wait();
}

void App::terminal(const ipc::Frame& frame) {
  auto data = frame.terminalBytes();
  if (!data) return;
  auto s = findSession(std::string(data->session));
  if (!s) return;
  Session& session = **s;
  if (!session.hasTerminal()) return;
  if (blockedSessionID(session.id)) return;
  if (!session.connection()) return;
  if (!session.input.tryPush(std::string(data->data))) {
    if (!session.ctx->done()) {
      session.failed(kInputFull);
      auto keep = *s;
      spawn([keep] { keep->stop(); });
    }
  }
}

void App::resizeTerminal(Request& req) {
  auto s = findSession(req.session);
  if (!s) return fail(s.error(), req);
  auto st = (*s)->updateSize(req.cols, req.rows);
  if (!st) return fail(st.error(), req);
  spawn([this, session = *s, req = std::move(req)] {
    auto applied = session->applyResize();
    if (!applied) return fail(applied.error(), req);
    result(req);
  });
}

void App::closeSession(Request& req) {
  auto s = findSession(req.session);
  if (!s) return fail(s.error(), req);
  // The transfers end first, while the connection can still carry their clean-up.
  (*s)->closing.store(true);
  (*s)->cancelTransfers();
  (*s)->endOps();
  result(req);
  spawn([session = *s] {
    (void)session->transfers.waitFor(kTransferCleanupGrace);
    session->cancel();
    session->stop();
  });
}

}  // namespace kv::host
