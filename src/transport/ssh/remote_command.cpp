#include "transport/ssh/remote_command.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

// A TERM signal to the command's process group: a command stuck in a tool, such as df on a dead
// network mount, would outlive a mere close of the channel (sshd grants the signal to the sessions
// of users other than root; a root session's command meets the closed pipe instead).
void terminate(Loop& target, Route& route, Channel& ch) {
  (void)target.request(route.life(), ch, [](ssh_channel c) { return ssh_channel_request_send_signal(c, "TERM"); });
}

// Stops the remote command when the caller's context ends first: a TERM signal, then the channel is
// closed, which also ends our reads. Runs on a thread of its own because the context ends on
// someone else's thread, where nothing may block.
class Stopper {
 public:
  Stopper(Loop& target, Route& route, Context& ctx, std::shared_ptr<Channel> ch)
      : ch_(std::move(ch)), hook_(ctx.afterCancel([this] { wake(true); })), ctx_(ctx) {
    thread_ = std::thread([this, &target, &route] {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return finished_ || cancelled_; });
        if (!cancelled_) return;
      }
      terminate(target, route, *ch_);
      ch_->close();
    });
  }
  // Waits for the stop when the context ended; otherwise lets the thread go.
  ~Stopper() {
    ctx_.removeHook(hook_);
    wake(false);
    thread_.join();
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

 private:
  void wake(bool cancelled) {
    std::lock_guard lock(mu_);
    (cancelled ? cancelled_ : finished_) = true;
    cv_.notify_all();
  }

  const std::shared_ptr<Channel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;   // GUARDED_BY(mu_)
  bool cancelled_ = false;  // GUARDED_BY(mu_)
  const Context::HookId hook_;
  Context& ctx_;
  std::thread thread_;
};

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
  std::optional<Stopper> stopper;
  stopper.emplace(target, route, ctx, ch);
  const Status started = target.request(
      route.life(), *ch, [&command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); });
  bool overflowed = false;
  if (started && !ctx.done()) {
    run.started = true;
    // Small scripts and targets fit the send ring at once; a failed write shows in the end state.
    if (ch->write(std::span<const char>(input.data(), input.size()))) ch->sendEof();
    std::array<char, 16384> buf;
    for (;;) {
      auto n = ch->read(buf);
      if (!n || *n == 0) break;
      out.write(std::span<const char>(buf.data(), *n));
      // Past the limit the rest is of no use: the command is stopped as for a caller that gave up,
      // rather than read to its end (which may take longer than the caller waits).
      if (out.overflow()) {
        overflowed = true;
        break;
      }
    }
    if (overflowed) {
      terminate(target, route, *ch);  // the close below follows, as for a caller that gave up
    } else {
      ch->waitEnded();
      run.exitStatus = ch->end().exitStatus;
    }
  }
  stopper.reset();
  ch->close();
  if (ctx.done() || overflowed) {
    run.exitStatus.reset();  // whatever came, the run was given up
    awaitServer(route);
  }
  return run;
}

}  // namespace kv::transport::ssh
