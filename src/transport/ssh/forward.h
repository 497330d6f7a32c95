// Port forwarding over an SSH route: local and dynamic (SOCKS5) listeners on this machine whose
// connections become direct-tcpip channels, and remote listeners on the server whose connections
// are dialled from here. Once a connection is set up the hop's loop carries its bytes (the socket is
// pumped into the channel), with a half-close passed on in each direction.
//
// Threading: every method may be called from any thread. Each tunnel has one accept task and one
// task per connection while it is set up (SOCKS, the dial); once set up, the hop's loop carries the
// connection with no task of its own, so open connections cost descriptors, not threads. The tasks
// are counted so the connection can wait for them when it closes.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "transport/connection.h"
#include "transport/ssh/channel.h"
#include "transport/ssh/route.h"
#include "util/context.h"
#include "util/result.h"
#include "util/once.h"
#include "util/waitgroup.h"

namespace kv::transport::ssh {

enum class ForwardMode { kLocal = 0, kRemote = 1, kDynamic = 2 };

// "remote forwarding cancellation not confirmed; close the SSH session to release the server listener"
extern const Error kRemoteCancelUnconfirmed;

class TcpForward;

// A signal that is set once and waited on with a limit.
class DoneSignal {
 public:
  void set();
  // True when set within `limit`.
  bool waitFor(Clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The tunnels of one SSH connection.
class ForwardSet : public std::enable_shared_from_this<ForwardSet> {
 public:
  explicit ForwardSet(std::shared_ptr<Route> route) : route_(std::move(route)) {}
  ForwardSet(const ForwardSet&) = delete;
  ForwardSet& operator=(const ForwardSet&) = delete;

  // startForward: checks the addresses, listens, and serves until the tunnel is closed.
  Result<ForwardStart> start(Context& ctx, ForwardMode mode, const std::string& bind, const std::string& target);
  // closeForwards: closes every tunnel, each in a task; the signal is set when all are closed.
  std::shared_ptr<DoneSignal> closeAll();
  // Waits for every task of every tunnel (once the route is closed they all end).
  void waitTasks() { tasks_.wait(); }
  // One direct-tcpip channel to `target`, opened within 15 seconds.
  Result<std::shared_ptr<Channel>> desktopChannel(Context& ctx, const std::string& target);

  // Runs `fn` on a thread of its own counted in the set's tasks. False when no thread could be made.
  bool spawn(std::function<void()> fn);
  const std::shared_ptr<Route>& route() const { return route_; }

 private:
  friend class TcpForward;

  const std::shared_ptr<Route> route_;
  std::mutex forwardMu_;
  std::set<std::shared_ptr<TcpForward>> forwards_;  // GUARDED_BY(forwardMu_)
  WaitGroup tasks_;
};

}  // namespace kv::transport::ssh
