// One core per user for many kestrelvane commands. The first command starts a background process
// (`kestrelvane --mux-server`, a hidden mode) that owns the core and serves later commands over the
// private local endpoint of platform/local_endpoint.h. It multiplexes their frames onto the one
// core: request ids are rewritten per client and mapped back, a session belongs to the client that
// opened it (only that client may address it, and only it gets the session's events and frames),
// and a client that goes away gets its own sessions closed. The process leaves by itself when it
// has had no client for its persist time, and when the core ends.
#pragma once

#include <cstdint>
#include <string>

#include "util/fdwait.h"
#include "util/result.h"

namespace kv::cli {

inline constexpr int kDefaultPersistSeconds = 10;
// The environment variable that keeps the old direct mode (a core per command), for tests that
// look at the core as the command's child.
inline constexpr const char* kDirectEnv = "KESTRELVANE_DIRECT";
// The hidden argument of the background mode.
inline constexpr const char* kMuxServerArg = "--mux-server";

// The data directory as an absolute path: `dataDir`, else the core's default.
Result<std::string> resolvedDataDir(const std::string& dataDir);

// Connects to the background process of `dataDir`, starting it (with `persistSeconds`) when
// nobody serves, or replacing a stale socket. Two commands starting at once agree through the
// endpoint's lock: one starts the process, the other connects to it. A core that cannot start
// gives its own text ("outro núcleo usa este diretório de dados"). The descriptor is non-blocking.
Result<UniqueFd> connectMux(const std::string& dataDir, int persistSeconds);

// The background mode: `args` are the arguments after kMuxServerArg ("--data-dir DIR --persist
// N"); descriptor 3 carries "OK\n" (ready) or the reason it could not start to the command that
// started it. Returns the process's exit code.
int runMuxServer(int argc, char** argv);

}  // namespace kv::cli
