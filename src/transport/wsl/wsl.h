// The "x11" and "mosh" session kinds: a Linux client (the distribution's ssh with X11 forwarding,
// or mosh-client) run inside the default WSL distribution in a local pseudo console. Before Mosh's
// client starts, the core logs in over SSH itself, starts mosh-server and hands the client the UDP
// port and session key it answered with. POSIX has no launcher: /usr/bin/ssh and
// /usr/bin/mosh-client run directly, with the same arguments and environment rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "transport/local/shell.h"
#include "transport/wsl/rules.h"
#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::transport::wsl {

// Both: refused with kConsent unless AllowWSL is set, LocalShell and WorkingDirectory are empty and
// validMoshTarget holds; then the launcher is resolved and probed (a failure gives the ended
// context's error, else kX11Missing / kMoshMissing). The connection is a local pseudo-console
// connection in every respect.
//
// openX11: ssh with the x11WSLArgs; host keys and passwords are asked by that ssh in the terminal
// (`ask` is not used).
Result<std::shared_ptr<Connection>> openX11(const ContextPtr& ctx, const Ask& ask, const Config& config);
// openMosh: bootstrapMosh (an ended context gives its error, else the bootstrap's error as it is),
// then mosh-client with the reached address, the port and MOSH_KEY in its environment only.
Result<std::shared_ptr<Connection>> openMosh(const ContextPtr& ctx, const Ask& ask, const Config& config);

// The WSL launcher: its arguments (empty on POSIX) and the directory it runs in (the home
// directory).
struct Launcher {
  std::vector<std::string> argv;
  std::string directory;
};
Result<Launcher> wslLauncher();
// The Windows one from the local shell table's "wsl" entry with no working directory: wsl.exe of
// the system directory with "--cd", "~", in the home directory.
Result<Launcher> windowsLauncher(const local::WindowsShellLookups& os);

// Runs the launcher with probeArgs(program, X socket) within 15 s, hidden, in `directory`, with
// wslEnvironment(""). Ok when it exited with code 0; otherwise the run's error ("exit status N",
// the context's error, a start failure). The X socket is the WSLg one on Windows and that of
// $DISPLAY on POSIX.
Status wslAvailable(const ContextPtr& ctx, const std::vector<std::string>& launcher, const std::string& directory,
                    const std::string& program);

struct MoshServer {
  std::string address;  // the IP address the SSH connection actually reached, in text form
  std::string port;     // UDP port, decimal
  Secret key;           // the 22-character session key
};

struct BootstrapLimits {
  std::chrono::steady_clock::duration setup = std::chrono::seconds(120);
  std::chrono::steady_clock::duration command = std::chrono::seconds(20);  // from the login on
  std::size_t outputCap = 65536;
};

// Logs in over a connection of its own (host key checked against the trust file; the agent,
// password and keyboard-interactive, as Config allows), runs kMoshServerCommand and parses what it
// prints on standard output (standard error is dropped unread). Errors: kInvalidTarget for an
// unusable address, the dial's and the login's errors as they are, kMoshStart when the command
// cannot run, fails, is slow or says too much, parseMoshConnect's errors, the set-up context's error
// once it has ended. The SSH connection, channel and every copy of the output are gone on return.
Result<MoshServer> bootstrapMosh(const ContextPtr& ctx, const Ask& ask, const Config& config,
                                 const BootstrapLimits& limits = {});

}  // namespace kv::transport::wsl
