// Route: teardown order, the SFTP client and keep-alive.
#include "transport/ssh/route.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include "sftp/client.h"
#include "transport/errors.h"
#include "transport/ssh/net.h"
#include "transport/ssh/sftp_stream.h"

namespace kv::transport::ssh {

// Ties one SSH route to a TCP connection and takes it apart in a fixed order. Set-up hands over
// the descriptor and then adds the hops; the last one added is the target that SFTP and keep-alive
// work on. The life context, a child of the parent's, links the parts: its end shuts the network
// down and wakes the keep-alive thread through doneCv_. finish() signals the same condition
// variable, which wait() sleeps on too. close() does the whole teardown, once.
Route::Route(UniqueFd network, const ContextPtr& parent) : networkFd_(network.get()), network_(std::move(network)) {
  auto [life, end] = Context::withCancel(parent);
  life_ = std::move(life);
  endLife_ = std::move(end);
  // The session's end (or our own close) breaks the route at once; Close then tidies up.
  lifeHook_ = life_->afterCancel([this] {
    closeNetwork();
    std::lock_guard lock(doneMu_);
    doneCv_.notify_all();
  });
}

Route::~Route() { close(); }

void Route::addHop(std::shared_ptr<Loop> loop, std::string fingerprint) {
  hops_.push_back(std::move(loop));
  fingerprints_.push_back(std::move(fingerprint));
}

std::string Route::verifiedKeys() const {
  std::string out;
  for (const auto& fp : fingerprints_) {
    if (!out.empty()) out += ',';
    out += fp;
  }
  return out;
}

void Route::closeNetwork() {
  std::lock_guard lock(networkMu_);
  // network_ is empty once close() has released it, so a late call finds nothing to shut down
  // instead of hitting a reused descriptor number.
  if (network_) net::shutdownBoth(network_.get());
}

void Route::close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  closeNetwork();
  for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) (*it)->stop();
  endLife_();
  life_->removeHook(lifeHook_);
  // life_ has to end before this join: the thread may be sleeping out an interval or waiting for
  // an answer on a context derived from life_, and would hold up close(). The descriptor is
  // released after the join, past that thread's last closeNetwork().
  if (keepAlive_.joinable()) keepAlive_.join();
  std::lock_guard lock(networkMu_);
  network_.reset();
}

void Route::finish(Status status) {
  std::lock_guard lock(doneMu_);
  if (done_) return;
  done_ = true;
  waitErr_ = std::move(status);
  doneCv_.notify_all();
}

bool Route::done() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

Status Route::wait() const {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
  return waitErr_;
}

Result<std::shared_ptr<sftp::Client>> Route::files() {
  // Held through the whole opening, so two first callers cannot each open a channel: the second
  // waits and gets the stored client.
  std::lock_guard lock(fileMu_);
  if (closing.load()) return kNetClosed;
  if (files_) return files_;
  auto channel = target().openSession(life());
  if (!channel) return Error::wrap("SFTP channel unavailable", channel.error());
  const Status subsystem =
      target().request(life(), **channel, [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); });
  if (!subsystem) {
    (*channel)->close();
    return Error::wrap("SFTP channel unavailable", subsystem.error());
  }
  auto client = sftp::Client::start(std::make_unique<ChannelStream>(*channel));
  if (!client) return Error::wrap("SFTP channel unavailable", client.error());
  files_ = *client;
  return files_;
}

void Route::closeFiles() {
  std::shared_ptr<sftp::Client> client;
  {
    std::lock_guard lock(fileMu_);
    client = files_;
  }
  if (client) client->close();
}

void Route::startKeepAlive(std::chrono::nanoseconds interval) {
  keepAlive_ = std::thread([this, interval] { keepAlive(interval); });
}

void Route::keepAlive(std::chrono::nanoseconds interval) {
  for (;;) {
    {
      std::unique_lock lock(doneMu_);
      doneCv_.wait_for(lock, interval, [&] { return done_ || closing.load() || life_->done(); });
      if (done_ || closing.load() || life_->done()) return;
    }
    // The reply slot for global requests is libssh's only one: the keep-alive's answer (a refusal
    // counts) is what the next global request call reports while it waits on that slot.
    bool sent = false;
    bool answered = false;
    const Loop::Step step = [&](ssh_session s) {
      if (!sent) {
        if (ssh_send_keepalive(s) != SSH_OK) return true;
        sent = true;
      }
      const int rc = ssh_channel_cancel_forward(s, "", 0);
      if (rc == SSH_AGAIN) return false;
      answered = rc == SSH_OK || ssh_get_error_code(s) == SSH_REQUEST_DENIED;
      return true;
    };
    // An interval of 15 s gives the answer 30 s; the timer is a child of life_, so close() ends
    // the wait sooner.
    auto [timer, stopTimer] = Context::withTimeout(life_, 2 * interval);
    const Status st = target().global(*timer, step);
    stopTimer();
    if (!st || !answered) {
      // closeNetwork() and not close(), which would join this very thread.
      closeNetwork();
      return;
    }
  }
}

}  // namespace kv::transport::ssh
