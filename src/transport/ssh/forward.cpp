// Tunnels of an SSH connection: the forward record, its accept loop, its connections and its close.
#include "transport/ssh/forward.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "transport/errors.h"
#include "transport/ssh/forward_address.h"
#include "transport/ssh/net.h"
#include "transport/ssh/socks.h"

namespace kv::transport::ssh {

const Error kRemoteCancelUnconfirmed = Error::sentinel(
    "remote forwarding cancellation not confirmed; close the SSH session to release the server listener");

namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 15s;
constexpr auto kRemoteConfirmLimit = 15s;
// Many connections may share a tunnel: rings smaller than a shell's, still room for a fast link.
constexpr ChannelSizes kTunnelSizes{4u << 20, 1u << 20};

// A value one task produces and another waits for, with a limit; the producer may come late.
template <class T>
class Handoff {
 public:
  void put(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    cv_.notify_all();
  }
  // The value, or nothing when `ctx` ended or `limit` passed first.
  std::optional<T> take(Context* ctx, Clock::duration limit) {
    Context::HookId hook = 0;
    if (ctx != nullptr) {
      hook = ctx->afterCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [&] { return value_.has_value() || (ctx != nullptr && ctx->done()); });
      if (value_) {
        out = std::move(value_);
        value_.reset();
      }
      abandoned_ = !out.has_value();
    }
    if (ctx != nullptr) ctx->removeHook(hook);
    return out;
  }
  // True once the waiter gave up: a late value is the producer's to clean up.
  bool abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  // put() unless the waiter gave up; then false and the value stays with the caller.
  bool offer(T& value) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

}  // namespace

void DoneSignal::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool DoneSignal::waitFor(Clock::duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

bool ForwardSet::spawn(std::function<void()> fn) {
  tasks_.add(1);
  try {
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->tasks_.done();
    }).detach();
  } catch (const std::system_error&) {
    tasks_.done();
    return false;
  }
  return true;
}

// The server's listener of a remote forward.
class RemoteListener {
 public:
  RemoteListener(std::shared_ptr<Loop> loop, std::string host, uint16_t port, std::shared_ptr<ForwardInbox> inbox)
      : loop_(std::move(loop)), host_(std::move(host)), port_(port), inbox_(std::move(inbox)) {}

  Result<ForwardedChannel> accept() { return inbox_->accept(); }
  std::string address() const { return platform::joinHostPort(host_, port_); }
  // Stops taking connections here and asks the server to stop listening; waits for its answer
  // (bounded by the route's life).
  Status close(Context& life) {
    inbox_->close();
    return loop_->cancelForward(life, host_, port_);
  }

 private:
  const std::shared_ptr<Loop> loop_;
  const std::string host_;
  const uint16_t port_;
  const std::shared_ptr<ForwardInbox> inbox_;
};

// The channels a tunnel carries. Shared with the loop's end-of-channel callbacks, which may outlive
// the tunnel: they only ever take a channel out.
class ChannelSet {
 public:
  // False once closed (the channel is then the caller's to close).
  bool add(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    channels_.insert(ch);
    return true;
  }
  void remove(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mu_);
    channels_.erase(ch);
  }
  // Refuses later channels and hands over those it holds.
  std::vector<std::shared_ptr<Channel>> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<std::shared_ptr<Channel>> all(channels_.begin(), channels_.end());
    channels_.clear();
    return all;
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Channel>> channels_;  // GUARDED_BY(mu_)
  bool closed_ = false;                          // GUARDED_BY(mu_)
};

class TcpForward : public TunnelCloser, public std::enable_shared_from_this<TcpForward> {
 public:
  TcpForward(std::shared_ptr<ForwardSet> owner, std::unique_ptr<net::Listener> local,
             std::shared_ptr<RemoteListener> remote, ForwardMode mode, HostPort target)
      : owner_(std::move(owner)), local_(std::move(local)), remote_(std::move(remote)), mode_(mode),
        target_(std::move(target)) {
    std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
  }
  ~TcpForward() override { cancel_(); }

  Status Close() override;
  void serve();

 private:
  bool trackFd(UniqueFd::Handle fd);
  bool trackChannel(const std::shared_ptr<Channel>& ch);
  void releaseFd(UniqueFd::Handle fd);
  void releaseChannel(const std::shared_ptr<Channel>& ch);
  void handleLocal(UniqueFd accepted, uint16_t peerPort);
  void handleRemote(ForwardedChannel accepted);
  // Hands the connection's socket to the loop once the channel is tracked. From then on the loop
  // carries the connection and lets go of the channel when it ends: no task waits for it.
  void carry(const std::shared_ptr<Channel>& ch, UniqueFd socket, bool socketTracked);
  Status closeRemoteListener();

  const std::shared_ptr<ForwardSet> owner_;
  const std::unique_ptr<net::Listener> local_;   // local and dynamic modes
  const std::shared_ptr<RemoteListener> remote_;  // remote mode
  const ForwardMode mode_;
  const HostPort target_;  // empty in dynamic mode
  ContextPtr ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::set<UniqueFd::Handle> activeFds_;                          // GUARDED_BY(mu_): sockets still ours to shut down
  const std::shared_ptr<ChannelSet> activeChannels_ = std::make_shared<ChannelSet>();
  bool closed_ = false;                              // GUARDED_BY(mu_)
  Once once_;
  Status closeErr_;
};

bool TcpForward::trackFd(UniqueFd::Handle fd) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  activeFds_.insert(fd);
  return true;
}

bool TcpForward::trackChannel(const std::shared_ptr<Channel>& ch) { return activeChannels_->add(ch); }

void TcpForward::releaseFd(UniqueFd::Handle fd) {
  std::lock_guard lock(mu_);
  activeFds_.erase(fd);
}

void TcpForward::releaseChannel(const std::shared_ptr<Channel>& ch) {
  ch->close();
  activeChannels_->remove(ch);
}

void TcpForward::serve() {
  for (;;) {
    if (remote_) {
      auto c = remote_->accept();
      if (!c) break;
      if (!trackChannel(c->channel)) {
        c->channel->close();
        continue;
      }
      auto self = shared_from_this();
      auto ch = c->channel;
      if (!owner_->spawn([self, c = std::move(*c)]() mutable { self->handleRemote(std::move(c)); })) {
        releaseChannel(ch);
      }
      continue;
    }
    auto a = local_->accept();
    if (!a) break;
    const UniqueFd::Handle fd = a->fd.get();
    if (!trackFd(fd)) continue;  // closed meanwhile: the socket goes with `a`
    uint16_t peerPort = 0;
    if (auto hp = splitHostPort(a->peer)) peerPort = static_cast<uint16_t>(std::atoi(hp->second.c_str()));
    auto self = shared_from_this();
    auto holder = std::make_shared<UniqueFd>(std::move(a->fd));
    if (!owner_->spawn([self, holder, peerPort] { self->handleLocal(std::move(*holder), peerPort); })) {
      releaseFd(fd);
    }
  }
  (void)Close();
}

void TcpForward::handleLocal(UniqueFd accepted, uint16_t peerPort) {
  const UniqueFd::Handle fd = accepted.get();
  bool tracked = true;  // the accepted socket is in activeFds_ until it is handed over
  struct Release {
    TcpForward& f;
    UniqueFd::Handle fd;
    bool& tracked;
    ~Release() {
      if (tracked) f.releaseFd(fd);
    }
  } release{*this, fd, tracked};

  HostPort target = target_;
  if (mode_ == ForwardMode::kDynamic) {
    auto requested = socksRequest(*ctx_, fd);
    if (!requested) return;
    auto checked = validateTarget(*requested);
    if (!checked) return;
    target = std::move(*checked);
  }
  auto [dial, stopDial] = Context::withTimeout(ctx_, kDialLimit);
  auto ch = owner_->route()->target().openDirect(*dial, target.host, target.port, "127.0.0.1", peerPort, kTunnelSizes,
                                                 UniqueFd(), true);
  stopDial();
  if (!ch) {
    if (mode_ == ForwardMode::kDynamic) (void)socksReply(fd, kSocksConnectionRefused);
    return;
  }
  if (!trackChannel(*ch)) {
    (*ch)->close();
    return;
  }
  if (mode_ == ForwardMode::kDynamic && !socksReply(fd, kSocksSucceeded).ok()) {
    releaseChannel(*ch);
    return;
  }
  tracked = false;
  carry(*ch, std::move(accepted), true);
}

void TcpForward::handleRemote(ForwardedChannel accepted) {
  auto [dial, stopDial] = Context::withTimeout(ctx_, kDialLimit);
  auto dialed = net::dialTCP(*dial, target_.host, target_.port, kDialLimit);
  stopDial();
  if (!dialed) {
    releaseChannel(accepted.channel);
    return;
  }
  carry(accepted.channel, std::move(dialed->fd), false);
}

void TcpForward::carry(const std::shared_ptr<Channel>& ch, UniqueFd socket, bool socketTracked) {
  if (socketTracked) {
    // From here the loop owns the socket: Close must no longer touch its descriptor.
    std::lock_guard lock(mu_);
    activeFds_.erase(socket.get());
  }
  auto onEnd = [set = activeChannels_, weak = std::weak_ptr<Channel>(ch)] {
    if (auto ended = weak.lock()) set->remove(ended);
  };
  if (!owner_->route()->target().attachSocket(*ctx_, ch, std::move(socket), std::move(onEnd)).ok()) {
    releaseChannel(ch);
  }
}

Status TcpForward::closeRemoteListener() {
  auto box = std::make_shared<Handoff<Status>>();
  auto listener = remote_;
  auto route = owner_->route();
  if (!owner_->spawn([box, listener, route] { box->put(listener->close(route->life())); })) {
    return Error("cannot close the remote listener: no thread");
  }
  auto answer = box->take(nullptr, kRemoteConfirmLimit);
  if (!answer) return kRemoteCancelUnconfirmed;
  return *answer;
}

Status TcpForward::Close() {
  auto self = shared_from_this();  // the owner's set may hold the last other reference
  once_.call([&] {
    cancel_();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Shut down under the lock: a socket leaves this set before its descriptor changes hands.
      for (UniqueFd::Handle fd : activeFds_) net::shutdownBoth(fd);
      activeFds_.clear();
    }
    for (auto& ch : activeChannels_->close()) ch->close();
    if (remote_) {
      closeErr_ = closeRemoteListener();
    } else {
      local_->close();
    }
    std::lock_guard lock(owner_->forwardMu_);
    owner_->forwards_.erase(self);
  });
  return closeErr_;
}

Result<ForwardStart> ForwardSet::start(Context& ctx, ForwardMode mode, const std::string& bind,
                                       const std::string& target) {
  if (auto err = ctx.err()) return *err;
  if (route_->closing) return kNetClosed;
  auto listenAt = loopbackAddress(bind);
  if (!listenAt) return listenAt.error();
  HostPort to;
  if (mode != ForwardMode::kDynamic) {
    auto checked = validateTarget(target);
    if (!checked) return checked.error();
    to = std::move(*checked);
  }

  std::unique_ptr<net::Listener> local;
  std::shared_ptr<RemoteListener> remote;
  std::string address;
  if (mode == ForwardMode::kRemote) {
    // listenRemote: the request runs in a task of its own; a late success is undone there.
    struct Outcome {
      Result<uint16_t> port;
    };
    auto box = std::make_shared<Handoff<Outcome>>();
    auto inbox = std::make_shared<ForwardInbox>();
    auto loop = route_->hops().back();
    auto route = route_;
    const std::string host = listenAt->host;
    const uint16_t port = listenAt->port;
    if (!spawn([box, inbox, loop, route, host, port] {
          Outcome out{loop->listenForward(route->life(), host, port, inbox)};
          const std::optional<uint16_t> bound = out.port.ok() ? std::optional<uint16_t>(*out.port) : std::nullopt;
          if (!box->offer(out) && bound) {
            inbox->close();
            (void)loop->cancelForward(route->life(), host, *bound);
          }
        })) {
      return Error("cannot start remote forwarding: no thread");
    }
    auto [limited, stopLimit] = Context::withTimeout(ctx.shared_from_this(), kRemoteConfirmLimit);
    auto got = box->take(limited.get(), kRemoteConfirmLimit + 1s);
    stopLimit();
    if (!got) {
      return Error::wrap("remote forwarding request not confirmed", limited->err().value_or(kDeadlineExceeded));
    }
    if (!got->port) return got->port.error();
    remote = std::make_shared<RemoteListener>(loop, host, *got->port, inbox);
    if (ctx.done()) {
      spawn([remote, route] { (void)remote->close(route->life()); });
      return ctx.err().value_or(kCanceled);
    }
    address = remote->address();
  } else {
    auto l = net::Listener::listen(listenAt->host, listenAt->port);
    if (!l) return l.error();
    local = std::move(*l);
    if (ctx.done()) return ctx.err().value_or(kCanceled);
    address = local->address();
  }

  auto forward = std::make_shared<TcpForward>(shared_from_this(), std::move(local), std::move(remote), mode, to);
  {
    std::unique_lock lock(forwardMu_);
    if (route_->closing) {
      lock.unlock();
      (void)forward->Close();
      return kNetClosed;
    }
    forwards_.insert(forward);
  }
  if (!spawn([forward] { forward->serve(); })) {
    (void)forward->Close();
    return Error("cannot start forwarding: no thread");
  }
  return ForwardStart{forward, address};
}

std::shared_ptr<DoneSignal> ForwardSet::closeAll() {
  auto signal = std::make_shared<DoneSignal>();
  std::vector<std::shared_ptr<TcpForward>> all;
  {
    std::lock_guard lock(forwardMu_);
    all.assign(forwards_.begin(), forwards_.end());
  }
  if (all.empty()) {
    signal->set();
    return signal;
  }
  auto group = std::make_shared<WaitGroup>();
  for (auto& f : all) {
    group->add(1);
    if (!spawn([f, group] {
          (void)f->Close();
          group->done();
        })) {
      (void)f->Close();
      group->done();
    }
  }
  if (!spawn([group, signal] {
        group->wait();
        signal->set();
      })) {
    group->wait();
    signal->set();
  }
  return signal;
}

Result<std::shared_ptr<Channel>> ForwardSet::desktopChannel(Context& ctx, const std::string& target) {
  if (route_->closing) return kNetClosed;
  auto checked = validateTarget(target);
  if (!checked) return checked.error();
  auto [dial, stopDial] = Context::withTimeout(ctx.shared_from_this(), kDialLimit);
  auto ch = route_->target().openDirect(*dial, checked->host, checked->port, "127.0.0.1", 0, kTunnelSizes);
  stopDial();
  return ch;
}

}  // namespace kv::transport::ssh
