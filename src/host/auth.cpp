// Authentication prompts: a transport's question becomes an "auth" event; the front end's
// "auth.respond" hands the answer back to the waiting set-up task.
#include "host/app.h"
#include "host/session.h"
#include "store/id.h"

namespace kv::host {

const Error kAuthCancelled = Error::sentinel("autenticação cancelada");

namespace {
const Error kAuthExpired("solicitação de autenticação inválida ou expirada");
}  // namespace

Result<Secret> App::ask(Session& s, Context& ctx, const transport::Challenge& ch) {
  const std::string challengeID = store::NewID();
  auto pending = std::make_shared<AuthPending>();
  pending->session = s.id;
  pending->sessionCtx = s.ctx;
  {
    std::lock_guard lock(mu_);
    auth_[challengeID] = pending;
  }
  struct Remove {
    App& app;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(app.mu_);
      app.auth_.erase(id);
    }
  } remove{*this, challengeID};

  json::Message m;
  m["event"] = "auth";
  m["session"] = s.id;
  m["challengeID"] = challengeID;
  m["kind"] = ch.kind;
  m["prompt"] = ch.prompt;
  m["host"] = ch.host;
  m["user"] = ch.user;
  m["fingerprint"] = ch.fingerprint;
  m["echo"] = ch.echo;
  KV_TRY(send(std::move(m)));

  // Wait for the reply, the session's end or the caller's end, whichever comes first.
  auto [waitCtx, stopWaiting] = Context::withCancel(ctx.shared_from_this());
  auto hook = s.ctx->afterCancel(stopWaiting);
  auto reply = pending->reply.pop(*waitCtx);
  s.ctx->removeHook(hook);
  stopWaiting();
  if (!reply) {
    if (s.ctx->done()) return *s.ctx->err();
    if (ctx.done()) return *ctx.err();
    return kCanceled;
  }
  if (reply->cancelled) return kAuthCancelled;
  return std::move(reply->answer);
}

void App::answer(Request& req) {
  std::shared_ptr<AuthPending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = auth_.find(req.challengeID);
    if (it != auth_.end() && (req.session.empty() || req.session == it->second->session)) {
      pending = it->second;
      auth_.erase(it);
    }
  }
  // A question of a session that has ended is over, even while its asker is still winding down.
  if (!pending || pending->sessionCtx->done()) return fail(kAuthExpired, req);
  (void)pending->reply.tryPush(AuthReply{std::move(req.answer), req.cancelled});
  result(req);
}

bool App::blockedChallenge(const std::string& challengeID) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    auto it = auth_.find(challengeID);
    if (it == auth_.end()) return false;
    session = it->second->session;
  }
  return blockedSessionID(session);
}

}  // namespace kv::host
