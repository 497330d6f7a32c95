// The administrator policy applied to requests before dispatch.
#include "host/app.h"

namespace kv::host {

bool App::featureBlocked(std::string_view feature) const { return policy_.Denies(feature); }

bool App::blockedSessionID(const std::string& id) {
  // No terminal or desktop sessions exist yet, and an unknown session is never blocked.
  (void)id;
  return false;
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

bool App::blockedChallenge(const std::string& challengeID) {
  // Authentication questions come with terminal sessions; an unknown challenge is not denied here.
  (void)challengeID;
  return false;
}

}  // namespace kv::host
