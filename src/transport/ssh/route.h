// Route: one live SSH route — the TCP connection to the first hop, the loops of every hop in route
// order (the target last), the fingerprints accepted on the way, the route's one SFTP client and the
// end-of-connection signal. Shared by the connection record and its helpers (tunnels, monitor,
// diagnostics, file operations).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/ssh/channel.h"
#include "transport/ssh/loop.h"
#include "util/context.h"
#include "util/fdwait.h"
#include "util/result.h"

namespace kv::sftp {
class Client;
}  // namespace kv::sftp

namespace kv::transport::ssh {

class Route {
 public:
  // `network`: the TCP connection to the first hop. `parent`: the context the connection lives
  // under; when it ends the network is closed.
  Route(UniqueFd network, const ContextPtr& parent);
  ~Route();  // close()
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  UniqueFd::Handle networkFd() const { return networkFd_; }
  // Appends an authenticated hop and its accepted fingerprint. Set-up only.
  void addHop(std::shared_ptr<Loop> loop, std::string fingerprint);
  const std::vector<std::shared_ptr<Loop>>& hops() const { return hops_; }
  Loop& target() const { return *hops_.back(); }
  // The fingerprints accepted for each hop, in route order, joined with ",".
  std::string verifiedKeys() const;

  // Lives until close(): bounds the route's own operations (SFTP channel, window changes, keep-alive).
  Context& life() const { return *life_; }

  // Shuts the TCP connection down, which breaks every hop and channel. Any thread, any time,
  // idempotent; quick (safe inside a context hook).
  void closeNetwork();
  // closeSSHRoute: the TCP connection first, then the hops from the target back to the first.
  // Idempotent.
  void close();

  // Set once, when the connection has ended; wait() returns its status.
  void finish(Status status);
  bool done() const;
  Status wait() const;
  // Set when Close begins (read without a lock by Files, keep-alive and desktop channels).
  std::atomic<bool> closing{false};

  // The route's SFTP client: opened on first use over an "sftp" subsystem channel of the target,
  // shared afterwards; a failure stores nothing, so a later call tries again. After closing:
  // kNetClosed. Failure: "SFTP channel unavailable: %w".
  Result<std::shared_ptr<sftp::Client>> files();
  // Closes the SFTP client if one was opened.
  void closeFiles();

  // Keep-alive: every `interval`, a keepalive@openssh.com request with want-reply through the
  // target's global-request queue; no answer (a refusal counts) within twice the interval, or a
  // failure, closes the network. Ends with the connection.
  void startKeepAlive(std::chrono::nanoseconds interval);

 private:
  void keepAlive(std::chrono::nanoseconds interval);

  const UniqueFd::Handle networkFd_;
  std::mutex networkMu_;
  UniqueFd network_;  // GUARDED_BY(networkMu_)
  ContextPtr life_;
  CancelFunc endLife_;
  Context::HookId lifeHook_ = 0;
  std::vector<std::shared_ptr<Loop>> hops_;
  std::vector<std::string> fingerprints_;
  std::mutex closeMu_;
  bool closed_ = false;  // GUARDED_BY(closeMu_)

  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;  // GUARDED_BY(doneMu_)
  Status waitErr_;     // GUARDED_BY(doneMu_)

  std::mutex fileMu_;
  std::shared_ptr<sftp::Client> files_;  // GUARDED_BY(fileMu_)

  std::thread keepAlive_;
};

}  // namespace kv::transport::ssh
