// One command on a new session channel of a route's target, for the monitor and the diagnostics:
// a script on its standard input, its standard output into a bounded sink, standard error left to
// the script (both scripts send it to /dev/null, since the channel carries the two streams merged).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/monitor.h"
#include "transport/ssh/route.h"
#include "util/context.h"

namespace kv::transport::ssh {

struct RemoteRun {
  bool opened = false;            // the server gave us a channel
  bool started = false;           // it accepted the command
  std::optional<int> exitStatus;  // how the command ended, when it said so
  bool ok() const { return started && exitStatus == 0; }
};

// Runs `command` with `input` on its standard input. The channel is closed on every way out and,
// after a TERM signal to the command, as soon as `ctx` ends (once it is open), so that the command
// stops; output beyond `out`'s limit stops the command the same way. When `ctx` ended first or the
// output overflowed, returns only once the server has answered a request sent after that close (or
// the route has ended): whoever holds a lock over the run keeps it until the server has let go of
// the channel.
RemoteRun runRemote(Route& route, Context& ctx, const std::string& command, std::string_view input, MonitorOutput& out);

}  // namespace kv::transport::ssh
