// tunnel.start and tunnel.stop: the host's table of running tunnels, by tunnel id.
#include "host/app.h"
#include "host/session.h"
#include "store/id.h"

namespace kv::host {
namespace {

const Error kNoLocalForward("encaminhamento local não disponível nesta sessão");
const Error kNoAdvancedForward("encaminhamento avançado não disponível nesta sessão");
const Error kUnknownTunnelKind("tipo de túnel desconhecido");
const Error kNoTunnel("túnel inexistente ou encerrado");
const Error kSessionEnded("sessão encerrada");

}  // namespace

void App::startTunnel(Request& req) {
  auto r = ready(req);
  // A session that ended or was closed after the request came ended under the start: the same
  // answer as below, whether the task began before that end or after it.
  if (!r) return fail(req.handledSession && req.handledSession->opCtx->done() ? kSessionEnded : r.error(), req);
  const std::string bind = req.bind.empty() ? "127.0.0.1:0" : req.bind;
  const std::string direction = req.direction.empty() ? "local" : req.direction;
  Context& ctx = *r->session->opCtx;

  Result<transport::ForwardStart> started = kUnknownTunnelKind;
  if (direction == "local") {
    auto* f = transport::capability<transport::LocalForwarder>(*r->conn);
    if (f == nullptr) return fail(kNoLocalForward, req);
    started = f->StartLocalForward(ctx, bind, req.target);
  } else if (direction == "remote" || direction == "dynamic") {
    auto* f = transport::capability<transport::AdvancedForwarder>(*r->conn);
    if (f == nullptr) return fail(kNoAdvancedForward, req);
    started = direction == "remote" ? f->StartRemoteForward(ctx, bind, req.target) : f->StartDynamicForward(ctx, bind);
  }
  // A session that ends while its tunnel starts answers as one that ended just after: whichever
  // error the ending caused in the start is not the reply.
  if (!started) return fail(ctx.done() ? kSessionEnded : started.error(), req);

  const std::string id = store::NewID();
  bool live;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(r->session->id);
    live = !ctx.done() && it != sessions_.end() && it->second == r->session;
    if (live) tunnels_[id] = ActiveTunnel{r->session->id, started->closer, false};
  }
  if (!live) {
    (void)started->closer->Close();
    return fail(kSessionEnded, req);
  }
  json::Message m;
  m["tunnelID"] = id;
  m["address"] = started->address;
  m["direction"] = direction;
  result(std::move(m), req);
}

void App::stopTunnel(Request& req) {
  std::shared_ptr<transport::TunnelCloser> closer;
  std::string owner;
  {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(req.tunnelID);
    // An ended session's tunnels are its end's to close, and are gone for requests from then on,
    // however soon after the end they come.
    auto session = it == tunnels_.end() ? sessions_.end() : sessions_.find(it->second.session);
    if (it != tunnels_.end() && !it->second.stopping && (req.session.empty() || req.session == it->second.session) &&
        session != sessions_.end() && !session->second->ended()) {
      it->second.stopping = true;
      closer = it->second.closer;
      owner = it->second.session;
    }
  }
  if (!closer) return fail(kNoTunnel, req);
  const Status closed = closer->Close();
  {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(req.tunnelID);
    if (it != tunnels_.end() && it->second.session == owner) {
      if (closed.ok()) {
        tunnels_.erase(it);
      } else {
        it->second.stopping = false;
      }
    }
  }
  if (!closed) return fail(closed.error(), req);
  result(req);
}

void App::closeSessionTunnels(const std::string& sessionID) {
  std::vector<std::shared_ptr<transport::TunnelCloser>> closers;
  {
    std::lock_guard lock(mu_);
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if (it->second.session == sessionID) {
        closers.push_back(std::move(it->second.closer));
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : closers) (void)c->Close();
}

}  // namespace kv::host
