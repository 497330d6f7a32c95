// "hello": protocol and core versions, the capability list and the administrator policy.
#include "host/app.h"

namespace kv::host {

namespace {
const char* const kCapabilities[] = {
    "workspace",     "ssh-keepalive",  "ssh-retry",        "s3",
    "ssh-diagnostic", "image-preview", "local",            "ssh",
    "sftp",          "serial",         "profiles",         "editor",
    "local-forward", "remote-forward", "remote-monitor",   "telnet",
    "sftp-session",  "remote-profiles", "vnc-tab",         "vnc-vencrypt",
    "desktop-clipboard", "sftp-resume", "dynamic-forward", "ssh-jump",
    "profile-import", "sftp-management", "conpty",         "serial-flow",
    "x11-wsl",       "mosh-wsl",
};
}  // namespace

void App::hello(Request& req) {
  json::Array caps;
  for (const char* c : kCapabilities) caps.emplace_back(c);
  json::Array blocked;
  for (const auto& name : policy_.Blocked()) blocked.emplace_back(name);
  json::Message m;
  m["protocolVersion"] = 1;
  m["coreVersion"] = "1.0.0";
  m["capabilities"] = std::move(caps);
  m["managedPolicy"] = policy_.Managed();
  m["policyInvalid"] = policy_.Invalid();
  m["blocked"] = std::move(blocked);
  result(std::move(m), req);
}

}  // namespace kv::host
