// `kestrelvane telnet HOST [PORT] [--enter cr|lf|crlf]`: a Telnet session of the core on this
// terminal. The server echoes what is typed; Enter goes out as the option says (default CR LF).
#include "cli/commands.h"
#include "cli/saved_profiles.h"

namespace kv::cli {

Outcome runTelnet(Client& client, const Invocation& inv) {
  if (!inv.profile.empty()) {  // a saved Telnet profile of that name, else the host
    auto saved = savedProfileOfKind(client, inv.profile, "telnet");
    if (!saved.ok()) return failure(saved.error());
    if (*saved) return runTerminalSession(client, std::move(**saved));
  }
  json::Object profile{{"kind", "telnet"}, {"host", inv.host}, {"port", inv.port}};
  if (!inv.enter.empty()) profile.emplace_back("telnetEnter", inv.enter);
  return runTerminalSession(client, std::move(profile));
}

}  // namespace kv::cli
