// The administrator policy applied to requests before dispatch.
#include "host/app.h"
#include "host/desktop.h"
#include "host/session.h"

namespace kv::host {

bool App::featureBlocked(std::string_view feature) const { return policy_.Denies(feature); }

bool App::blockedSessionID(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = it->second;
  }
  if (policy_.Invalid()) return true;
  if (featureBlocked(s->profile.kind)) return true;
  return featureBlocked("tunnels") && (!s->profile.jumpHosts.empty() || (s->desk && s->desk->route));
}

bool App::denied(const Request& req) {
  if (!policy_.Managed()) return false;
  const std::string& op = req.op;
  if (op == "hello" || op == "s3.close" || op == "s3.cancel" || op == "tunnel.stop" || op == "files.cancel" ||
      op == "session.close" || op == "monitor.cancel" || op == "diagnostic.cancel") {
    return false;
  }
  if (op == "session.open" || op == "desktop.open") {
    if (featureBlocked(req.profile.kind)) return true;
    if (!req.profile.jumpHosts.empty() && featureBlocked("tunnels")) return true;
    if (op == "desktop.open") {
      if (featureBlocked("clipboard") && (req.desktopClipboard || req.profile.rdpClipboard)) return true;
      if (!req.sshSession.empty() && (featureBlocked("tunnels") || blockedSessionID(req.sshSession))) return true;
    }
    return false;
  }
  if (op == "tunnel.start") return featureBlocked("tunnels") || blockedSessionID(req.session);
  if (op == "auth.respond") {
    if (req.cancelled) return false;
    return blockedChallenge(req.challengeID);
  }
  if (op == "serial.list") return featureBlocked("serial");
  if (op == "diagnostic.run") {
    return featureBlocked("ssh") || featureBlocked("network-tools") || blockedSessionID(req.session);
  }
  if (op == "monitor.sample") return featureBlocked("monitor") || blockedSessionID(req.session);
  if (op == "terminal.resize") return blockedSessionID(req.session);
  if (op == "desktop.clipboard.read" || op == "desktop.clipboard.write") {
    return featureBlocked("clipboard") || blockedSessionID(req.session);
  }
  if (op.starts_with("files.")) return featureBlocked("sftp") || blockedSessionID(req.session);
  if (op.starts_with("s3.")) return featureBlocked("s3");
  return false;
}


}  // namespace kv::host
