#include "transport/ssh/remote_command.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <array>

namespace kv::transport::ssh {
namespace {

// The output needs little room; the window we offer is the ring's size.
constexpr ChannelSizes kSizes{.receive = 512u << 10, .send = 64u << 10};

// A keepalive@openssh.com with want-reply through the global-request queue: its answer (a refusal
// counts) comes after the server has handled every message we sent before it.
void awaitServer(Route& route) {
  bool sent = false;
  const Loop::Step step = [&](ssh_session s) {
    if (!sent) {
      if (ssh_send_keepalive(s) != SSH_OK) return true;
      sent = true;
    }
    // The keep-alive's answer is what a global request call reports while it waits on libssh's
    // one reply slot.
    return ssh_channel_cancel_forward(s, "", 0) != SSH_AGAIN;
  };
  (void)route.target().global(route.life(), step);
}

}  // namespace

RemoteRun runRemote(Route& route, Context& ctx, const std::string& command, std::string_view input,
                    MonitorOutput& out) {
  RemoteRun run;
  Loop& target = route.target();
  // The open and the start are never abandoned half-way (a channel the server confirms after we
  // gave it up would stay open there); they end with the route, and an ended `ctx` closes the
  // channel as soon as they are done.
  auto opened = target.openSession(route.life(), kSizes);
  if (!opened) return run;
  const std::shared_ptr<Channel> ch = *opened;
  run.opened = true;
  const Context::HookId hook = ctx.afterCancel([ch] { ch->close(); });
  const Status started = target.request(
      route.life(), *ch, [&command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); });
  if (started && !ctx.done()) {
    run.started = true;
    // Small scripts and targets fit the send ring at once; a failed write shows in the end state.
    if (ch->write(std::span<const char>(input.data(), input.size()))) ch->sendEof();
    std::array<char, 16384> buf;
    for (;;) {
      auto n = ch->read(buf);
      if (!n || *n == 0) break;
      out.write(std::span<const char>(buf.data(), *n));
    }
    ch->waitEnded();
    run.exitStatus = ch->end().exitStatus;
  }
  ctx.removeHook(hook);
  ch->close();
  if (ctx.done()) {
    run.exitStatus.reset();  // whatever came, the run was given up
    awaitServer(route);
  }
  return run;
}

}  // namespace kv::transport::ssh
