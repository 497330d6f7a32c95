// openSSH and the two SSH connection kinds.
#include "transport/ssh/connection.h"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <vector>

#include "sftp/client.h"
#include "transport/errors.h"
#include "transport/open.h"
#include "transport/ssh/address.h"
#include "transport/ssh/auth.h"
#include "transport/ssh/handshake.h"
#include "transport/ssh/identity.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh {

// Builds an SSH route hop by hop and wraps it in a shell or SFTP connection. openSSH checks the
// configuration, dials the first endpoint, then authenticates each hop over a channel of the hop
// before it, and startShell or startSFTP finishes on the last one. Until a connection is handed
// out, one set-up context bounds the steps and a guard closes the route on failure. Afterwards the
// end of the shell or SFTP client becomes the route's end through finish(), and Close() tears
// things down in a fixed order.
const Error kKnownHostsRequired = Error::sentinel("known_hosts file path is required");
const Error kTooManyJumps = Error::sentinel("SSH route supports up to eight jump hosts");
const Error kSFTPUnavailable = Error::sentinel("Não foi possível iniciar o subsistema SFTP neste servidor.");

namespace {

using namespace std::chrono_literals;

// Covers the whole set-up, however many hops there are; kDialTimeout limits only the TCP connect
// to the first endpoint.
constexpr auto kSetupLimit = 120s;
constexpr auto kDialTimeout = 15s;
constexpr int64_t kMaxSide = 65535;
constexpr const char* kTerminalType = "xterm-256color";

// Accepts 1 to 65535, which also keeps the later casts from int64_t to int lossless.
bool validSide(int64_t v) { return v >= 1 && v <= kMaxSide; }

// What Wait reports for a shell that has ended.
Status shellStatus(const ChannelEnd& end) {
  // An exit status wins over a signal, and a signal over a session failure. Status 0 is success,
  // while status 3 gives "Process exited with status 3". Of the failures only a changed host key
  // and a window overrun are passed on; any other end without status or signal becomes
  // kExitMissing.
  if (end.exitStatus) {
    if (*end.exitStatus == 0) return okStatus();
    return Error(fmt::format("Process exited with status {}", *end.exitStatus));
  }
  if (!end.exitSignal.empty()) return Error(fmt::format("Process exited with signal {}", end.exitSignal));
  if (end.failure && (end.failure->is(kHostKeyChangedDuringSession) || end.failure->is(kWindowOverrun))) {
    return *end.failure;
  }
  return kExitMissing;
}

}  // namespace

void RouteConnection::shutdown() {
  // Closing comes first so that the wait has an end to wait for. waiter_ is not joinable when the
  // loop itself reports the shell's end, hence the check.
  route_->close();
  route_->closeFiles();
  (void)route_->wait();
  if (waiter_.joinable()) waiter_.join();
}

namespace {

// A channel as a plain byte stream.
class ChannelStream final : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // Dropping the last reference to the stream gives the channel up, so a caller that forgets
  // close() does not keep it open.
  ~ChannelStream() override { ch_->close(); }
  Result<std::size_t> read(std::span<char> buf) override { return ch_->read(buf); }
  Status write(std::span<const char> data) override { return ch_->write(data); }
  void close() override { ch_->close(); }

 private:
  const std::shared_ptr<Channel> ch_;
};

constexpr auto kForwardsCloseWait = std::chrono::seconds(1);

}  // namespace

SSHConnection::SSHConnection(std::shared_ptr<Route> route, std::shared_ptr<Channel> shell)
    : RouteConnection(std::move(route)), shell_(std::move(shell)), forwards_(std::make_shared<ForwardSet>(route_)) {
  // The shell's end is the route's end. The loop reports it from its own thread; the route outlives
  // that thread (closing the route stops its loops), so it is not kept alive from there.
  std::function<void()> onEnd = [route = route_.get(), shell = shell_.get()] { route->finish(shellStatus(shell->end())); };
  // When the loop does not take the callback, a thread waits for the shell's end instead. That
  // thread holds shared references to route and shell, and shutdown() joins it.
  if (!route_->target().whenEnded(route_->life(), *shell_, onEnd)) {
    waiter_ = std::thread([route = route_, shell = shell_] {
      shell->waitEnded();
      route->finish(shellStatus(shell->end()));
    });
  }
}

SSHConnection::~SSHConnection() { (void)Close(); }

Status SSHConnection::Close() {
  // The destructor calls Close() too, so the tear-down has to run only once.
  closeOnce_.call([this] {
    route_->closing = true;
    shell_->close();
    (void)forwards_->closeAll()->waitFor(kForwardsCloseWait);
    {
      // Set under tasksMu_ before the wait below, so that spawnTask() adds no further task to
      // tasks_ once the wait has begun.
      std::lock_guard lock(tasksMu_);
      tasksClosed_ = true;
    }
    shutdown();
    forwards_->waitTasks();
    tasks_.wait();  // the route is closed: their channels and requests have all ended
  });
  return okStatus();
}

Result<ForwardStart> SSHConnection::StartLocalForward(Context& ctx, const std::string& bind, const std::string& target) {
  return forwards_->start(ctx, ForwardMode::kLocal, bind, target);
}

Result<ForwardStart> SSHConnection::StartDynamicForward(Context& ctx, const std::string& bind) {
  return forwards_->start(ctx, ForwardMode::kDynamic, bind, "");
}

Result<ForwardStart> SSHConnection::StartRemoteForward(Context& ctx, const std::string& bind,
                                                       const std::string& target) {
  return forwards_->start(ctx, ForwardMode::kRemote, bind, target);
}

Result<std::shared_ptr<Stream>> SSHConnection::DesktopChannel(Context& ctx, const std::string& target) {
  auto ch = forwards_->desktopChannel(ctx, target);
  if (!ch) return ch.error();
  return std::shared_ptr<Stream>(std::make_shared<ChannelStream>(std::move(*ch)));
}

Result<std::size_t> SSHConnection::Read(std::span<char> buf) {
  auto n = shell_->read(buf);
  if (!n) return n.error();
  // The channel marks its end with 0 bytes, which callers here expect as kEOF. An empty buffer
  // also gives 0, and that says nothing about the end.
  if (*n == 0 && !buf.empty()) return kEOF;
  return n;
}

Status SSHConnection::Resize(int64_t cols, int64_t rows) {
  if (!validSide(cols) || !validSide(rows)) return kTerminalSize;
  return route_->target().request(route_->life(), *shell_, [cols, rows](ssh_channel c) {
    return ssh_channel_change_pty_size(c, static_cast<int>(cols), static_cast<int>(rows));
  });
}

Result<std::size_t> SSHConnection::Write(std::span<const char> data) {
  // The channel queues all of the bytes or fails, so success means the full size and a short count
  // is never returned.
  KV_TRY(shell_->write(data));
  return data.size();
}

SFTPConnection::SFTPConnection(std::shared_ptr<Route> route, std::shared_ptr<sftp::Client> client)
    : RouteConnection(std::move(route)) {
  // The thread keeps its own references to the route and the client, so both live until
  // client->wait() has returned and the result is recorded.
  waiter_ = std::thread([route = route_, client = std::move(client)] { route->finish(client->wait()); });
}

SFTPConnection::~SFTPConnection() { (void)Close(); }

Status SFTPConnection::Close() {
  closeOnce_.call([this] {
    route_->closing = true;
    shutdown();
  });
  return okStatus();
}

// There is no terminal behind this kind: reads report the end at once and writes are refused. The
// work goes through Files().
Result<std::size_t> SFTPConnection::Read(std::span<char>) { return kEOF; }

Status SFTPConnection::Resize(int64_t cols, int64_t rows) {
  // Sizes are checked as for a shell, then ignored because there is no terminal to resize.
  if (!validSide(cols) || !validSide(rows)) return kTerminalSize;
  return okStatus();
}

Result<std::size_t> SFTPConnection::Write(std::span<const char>) { return kClosedPipe; }

Result<std::shared_ptr<Connection>> startShell(const std::shared_ptr<Route>& route, Context& ctx, int64_t rows,
                                               int64_t cols) {
  // Zero stands for a size that was not given, so 0 × 0 becomes 24 rows by 80 columns.
  if (rows == 0) rows = 24;
  if (cols == 0) cols = 80;
  Loop& target = route->target();
  auto shell = target.openSession(ctx);
  if (!shell) return Error::wrap("cannot open shell channel", shell.error());
  std::shared_ptr<Channel> ch = *shell;
  // The pty must be requested before the shell, since the server attaches the shell to what the
  // channel has when it starts.
  const Status pty = target.request(ctx, *ch, [rows, cols](ssh_channel c) {
    return ssh_channel_request_pty_size(c, kTerminalType, static_cast<int>(cols), static_cast<int>(rows));
  });
  if (!pty) {
    // No SSHConnection owns the channel yet, so each failure from here on has to close it by hand.
    ch->close();
    return Error::wrap("cannot allocate remote PTY", pty.error());
  }
  const Status started = target.request(ctx, *ch, [](ssh_channel c) { return ssh_channel_request_shell(c); });
  if (!started) {
    ch->close();
    return Error::wrap("cannot start remote shell", started.error());
  }
  return std::shared_ptr<Connection>(std::make_shared<SSHConnection>(route, ch));
}

Result<std::shared_ptr<Connection>> startSFTP(const std::shared_ptr<Route>& route) {
  auto client = route->files();
  if (!client) return kSFTPUnavailable;
  return std::shared_ptr<Connection>(std::make_shared<SFTPConnection>(route, *client));
}

Result<std::shared_ptr<Connection>> openSSH(const ContextPtr& ctx, const Ask& ask, const Config& config) {
  if (config.knownHostsPath.empty()) return kKnownHostsRequired;
  if (config.jumpHosts.size() > kMaxJumpHosts) return kTooManyJumps;

  // Each jump host authenticates with its own key (or the agent) and shares the trust file and Ask.
  std::vector<Config> hops;
  for (const auto& j : config.jumpHosts) {
    Config c;
    c.host = j.host;
    c.user = j.user;
    c.keyPath = j.keyPath;
    c.port = j.port;
    c.knownHostsPath = config.knownHostsPath;
    c.identityFiles = config.identityFiles;
    hops.push_back(std::move(c));
  }
  // The target goes last, so index order is the order of crossing: with two jump hosts, hops 0 and
  // 1 are the jumps and hop 2 is the target.
  hops.push_back(config);
  std::vector<Endpoint> endpoints;
  // All addresses are parsed before anything is dialed, so a bad one fails without touching the
  // network. The error counts from 1.
  for (std::size_t i = 0; i < hops.size(); ++i) {
    auto ep = sshAddress(hops[i]);
    if (!ep) return Error::wrap(fmt::format("invalid SSH route endpoint {}", i + 1), ep.error());
    endpoints.push_back(std::move(*ep));
  }

  auto [setup, endSetup] = Context::withTimeout(ctx, kSetupLimit);
  struct EndSetup {
    CancelFunc& end;
    ~EndSetup() { end(); }
  } endSetupOnReturn{endSetup};
  // When the limit or the caller ends the set-up, the step in progress fails with some secondary
  // network error. Failure paths therefore test setup->done() first and return this cause instead.
  const auto setupError = [&setup = setup]() { return setup->err().value_or(kCanceled); };

  auto dialed = net::dialTCP(*setup, endpoints[0].host, endpoints[0].port, kDialTimeout);
  if (!dialed) {
    if (setup->done()) return setupError();
    return Error::wrap(fmt::format("cannot reach SSH endpoint {}", endpoints[0].text), dialed.error());
  }
  const std::string firstRemote = dialed->remote;
  auto route = std::make_shared<Route>(std::move(dialed->fd), ctx);
  // The TCP connection is closed as soon as the set-up ends, so no step can outlive it.
  Context::HookId watcher = setup->afterCancel([r = route.get()] { r->closeNetwork(); });
  // Undoes the route on every early return. It is declared after route and endSetupOnReturn and so
  // runs before them: the hook, which holds a bare pointer, is gone before the set-up context is
  // ended and the route reference dropped.
  struct TearDown {
    Context& setup;
    Context::HookId& watcher;
    std::shared_ptr<Route>& route;
    bool armed = true;
    ~TearDown() {
      if (!armed) return;
      setup.removeHook(watcher);
      route->close();
    }
  } tearDown{*setup, watcher, route};

  for (std::size_t i = 0; i < hops.size(); ++i) {
    // The first hop runs on the route's own TCP socket, which the route keeps owning, so owned
    // stays empty for it.
    UniqueFd::Handle fd = route->networkFd();
    UniqueFd owned;
    std::string remote = firstRemote;
    if (i > 0) {
      const auto unreachable = [&](const Error& why) {
        return Error::wrap(
            fmt::format("cannot reach SSH endpoint {} through {}", endpoints[i].text, endpoints[i - 1].text), why);
      };
      auto pair = net::socketPair();
      if (!pair) return unreachable(pair.error());
      // The previous hop opens a channel to this endpoint and pumps it through one end of the
      // socket pair. The other end serves as this hop's network socket, so its SSH session runs
      // inside the previous one.
      auto channel = route->hops().back()->openDirect(*setup, endpoints[i].host, endpoints[i].port, "127.0.0.1", 0,
                                                      ChannelSizes{}, std::move(pair->second));
      if (!channel) {
        if (setup->done()) return setupError();
        return unreachable(channel.error());
      }
      fd = pair->first.get();
      owned = std::move(pair->first);
      remote = endpoints[i].text;
    }
    std::string fingerprint;
    auto loop = authenticateSSHBound(*setup, fd, std::move(owned), endpoints[i], remote, ask, &fingerprint, hops[i]);
    if (!loop) {
      if (setup->done()) return setupError();
      // Identity and certificate errors are returned as they are, without the handshake prefix.
      if (loop.error().is(kIdentityError) || loop.error().is(kUserCertificateError)) return loop.error();
      return Error::wrap(fmt::format("SSH handshake failed for {}@{}", hops[i].user, endpoints[i].text), loop.error());
    }
    route->addHop(std::move(*loop), std::move(fingerprint));
  }

  auto conn = config.kind == "sftp" ? startSFTP(route) : startShell(route, *setup, config.rows, config.cols);
  if (!conn) {
    if (setup->done()) return setupError();
    return conn.error();
  }
  tearDown.armed = false;
  // Must happen before endSetupOnReturn ends the context, or the hook would cut the network of the
  // connection being returned.
  setup->removeHook(watcher);
  // The set-up may have ended just before the hook was removed, with the network already closed.
  // The guard is disarmed by now, so Close() does the tear-down.
  if (setup->done()) {
    (void)(*conn)->Close();
    return setupError();
  }
  // A zero or negative interval leaves keep-alive off.
  if (config.keepAlive.count() > 0) route->startKeepAlive(config.keepAlive);
  return conn;
}

}  // namespace kv::transport::ssh
