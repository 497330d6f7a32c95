// `kestrelvane telnet HOST [PORT] [--enter cr|lf|crlf]`: a Telnet session of the core on this
// terminal. The server echoes what is typed; Enter goes out as the option says (default CR LF).
#include "cli/commands.h"

namespace kv::cli {

Outcome runTelnet(Client& client, const Invocation& inv) {
  json::Object profile{{"kind", "telnet"}, {"host", inv.host}, {"port", inv.port}};
  if (!inv.enter.empty()) profile.emplace_back("telnetEnter", inv.enter);
  return runTerminalSession(client, std::move(profile));
}

}  // namespace kv::cli
