// The "ssh" and "sftp" session kinds: openSSH builds the route (TCP to the first hop, then up to
// eight jump hosts crossed one inside the other, ending at the target) and runs an interactive
// shell on a remote pseudo-terminal (SSHConnection) or only the SFTP subsystem (SFTPConnection).
//
// libssh 0.10 cannot send pseudo-terminal modes with its pty request, so the remote terminal keeps
// the server's default modes (ECHO is on by default with OpenSSH).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "transport/ssh/channel.h"
#include "transport/ssh/forward.h"
#include "transport/ssh/route.h"
#include "util/context.h"
#include "util/once.h"
#include "util/result.h"
#include "util/waitgroup.h"

namespace kv::transport::ssh {

extern const Error kKnownHostsRequired;  // "known_hosts file path is required"
extern const Error kTooManyJumps;        // "SSH route supports up to eight jump hosts"
extern const Error kSFTPUnavailable;     // "Não foi possível iniciar o subsistema SFTP neste servidor."

inline constexpr std::size_t kMaxJumpHosts = 8;

// Called by Open for "ssh" and "sftp". `ctx` bounds the set-up (with a 120-second limit of its own)
// and stays the connection's parent: when it ends the route is cut. A failure leaves no thread,
// socket or channel behind.
Result<std::shared_ptr<Connection>> openSSH(const ContextPtr& ctx, const Ask& ask, const Config& config);

// The route's operations, common to both kinds.
class RouteConnection : public Connection, public VerifiedHostKeysProvider {
 public:
  explicit RouteConnection(std::shared_ptr<Route> route) : route_(std::move(route)) {}
  Result<std::shared_ptr<sftp::Client>> Files() override { return route_->files(); }
  Status Wait() override { return route_->wait(); }
  std::string VerifiedHostKeys() override { return route_->verifiedKeys(); }
  const std::shared_ptr<Route>& route() const { return route_; }

 protected:
  // closeSSHRoute, then the SFTP client, then the end; joins the task that watched for it.
  void shutdown();

  std::shared_ptr<Route> route_;
  std::thread waiter_;  // sets the route's end
};

class SSHConnection final : public RouteConnection,
                            public LocalForwarder,
                            public AdvancedForwarder,
                            public DesktopChannelProvider,
                            public RemoteMonitor,
                            public DiagnosticRunner {
 public:
  SSHConnection(std::shared_ptr<Route> route, std::shared_ptr<Channel> shell);
  ~SSHConnection() override;

  // Closes the tunnels first (waiting for them up to a second), then the route, then waits for
  // the tunnels' tasks.
  Status Close() override;
  Result<std::size_t> Read(std::span<char> buf) override;
  Status Resize(int64_t cols, int64_t rows) override;
  Result<std::size_t> Write(std::span<const char> data) override;

  Result<ForwardStart> StartLocalForward(Context& ctx, const std::string& bind, const std::string& target) override;
  Result<ForwardStart> StartDynamicForward(Context& ctx, const std::string& bind) override;
  Result<ForwardStart> StartRemoteForward(Context& ctx, const std::string& bind, const std::string& target) override;
  Result<std::shared_ptr<Stream>> DesktopChannel(Context& ctx, const std::string& target) override;

  // The collection runs in a task of its own that holds monitorMu until the server has let go of
  // the channel; the wait for it ends with `ctx`. Errors: kSelectMetric, kMonitorBusy,
  // kMonitorChannel, kMonitorOverflow, kMonitorUnsupported, kNoMetrics, or the context's error.
  Result<MonitorSample> Sample(Context& ctx, const Metrics& metrics) override;
  // Likewise under diagnosticMu. Every refusal and every run without output is
  // kDiagnosticUnavailable; an ended context gives its error.
  Result<DiagnosticResult> Diagnose(Context& ctx, const std::string& kind, const std::string& target) override;

  // Taken without waiting by the caller, released by the task that did the work (hence semaphores:
  // a mutex must be unlocked by the thread that locked it).
  std::binary_semaphore monitorMu{1};
  std::binary_semaphore diagnosticMu{1};

 private:
  // Runs `fn` on a thread counted in tasks_; false once Close has begun or no thread could be made.
  bool spawnTask(std::function<void()> fn);

  std::shared_ptr<Channel> shell_;
  std::shared_ptr<ForwardSet> forwards_;
  std::mutex tasksMu_;
  bool tasksClosed_ = false;  // GUARDED_BY(tasksMu_)
  WaitGroup tasks_;
  Once closeOnce_;
};

class SFTPConnection final : public RouteConnection {
 public:
  SFTPConnection(std::shared_ptr<Route> route, std::shared_ptr<sftp::Client> client);
  ~SFTPConnection() override;

  Status Close() override;
  Result<std::size_t> Read(std::span<char> buf) override;
  Status Resize(int64_t cols, int64_t rows) override;
  Result<std::size_t> Write(std::span<const char> data) override;

 private:
  Once closeOnce_;
};

// The shell over the route's target: a session channel with a pty ("xterm-256color", rows × cols)
// and the login shell. Errors: "cannot open shell channel: %w", "cannot allocate remote PTY: %w",
// "cannot start remote shell: %w".
Result<std::shared_ptr<Connection>> startShell(const std::shared_ptr<Route>& route, Context& ctx, int64_t rows,
                                               int64_t cols);
// The SFTP-only connection: the route's client through Files; kSFTPUnavailable when it fails.
Result<std::shared_ptr<Connection>> startSFTP(const std::shared_ptr<Route>& route);

}  // namespace kv::transport::ssh
