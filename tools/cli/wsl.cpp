// `kestrelvane mosh` and `kestrelvane x11`: terminal sessions whose client runs in WSL (directly on
// POSIX), with the consent the command itself gives.
#include "cli/commands.h"

namespace kv::cli {

namespace {

json::Object wslProfile(const Invocation& inv, const std::string& kind) {
  return json::Object{{"kind", kind}, {"host", inv.host}, {"user", inv.user}, {"port", inv.port}};
}

}  // namespace

Outcome runMosh(Client& client, const Invocation& inv) {
  return runTerminalSession(client, wslProfile(inv, "mosh"), {}, true);
}

Outcome runX11(Client& client, const Invocation& inv) {
  return runTerminalSession(client, wslProfile(inv, "x11"), {}, true);
}

}  // namespace kv::cli
