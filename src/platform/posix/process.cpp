// runHidden on POSIX: the program runs in a pseudo terminal of its own (the session leader of its
// tree, its output discarded), so it is started, killed and collected by the same tested code as
// terminal sessions.
#include "platform/process.h"

#include "platform/pty_process.h"

namespace kv::platform {

Result<std::uint32_t> runHidden(Context& ctx, const HiddenCommand& cmd) {
  if (auto err = ctx.err()) return *err;
  auto pty = openPty(80, 24);
  if (!pty) return pty.error();
  PtyProcess& proc = **pty;
  proc.closeOutput();
  PtyCommand run;
  run.argv = cmd.argv;
  run.directory = cmd.directory;
  run.environment = cmd.environment;
  KV_TRY(proc.start(run));
  const Context::HookId hook = ctx.afterCancel([&proc] { proc.killTree(); });
  auto code = proc.wait();
  ctx.removeHook(hook);
  proc.endConsole();
  if (auto err = ctx.err()) return *err;
  return code;
}

}  // namespace kv::platform
