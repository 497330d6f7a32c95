// The "local" session kind and the pseudo-terminal launcher it shares with the WSL launchers.
#pragma once

#include <memory>

#include "platform/pty_process.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::transport::local {

// "dimensões inválidas para ConPTY": a size outside 1..32767 (open or resize).
extern const Error kConsoleSize;

// shellCommand, then startTerminal with this process's environment.
Result<std::shared_ptr<Connection>> openLocal(const ContextPtr& ctx, const Config& config);

// Runs `cmd` in a new pseudo terminal of config.cols × config.rows. The connection closes itself
// when `ctx` ends. Read: the terminal output, kEOF once it has ended; Write: its input; Resize:
// 1..32767 each; Wait: until the program has exited, "terminal encerrado com código %d" for a
// non-zero code; Close: stops the output, kills the process tree and waits; Files: kNoSFTPChannel.
// A failed start leaves no process behind.
Result<std::shared_ptr<Connection>> startTerminal(const ContextPtr& ctx, const platform::PtyCommand& cmd,
                                                  const Config& config);

}  // namespace kv::transport::local
