// Channel: the user side of the rings; the loop side lives in loop.cpp.
#include "transport/ssh/channel.h"

#include <libssh/callbacks.h>

#include <algorithm>
#include <cstring>

#include "transport/errors.h"

namespace kv::transport::ssh {

// Moves bytes between user threads and the two rings, with mu_ guarding the ring indices and state
// flags. read() drains in_ and writev() fills out_, each waiting on changed_ and waking the loop
// only when it may have work. close() and sendEof() just set a flag and wake the loop, which does
// the rest on its own thread. The loop reports the end through markEnded(), releasing blocked
// readers, writers and waitEnded().
Channel::Channel(ChannelSizes sizes, std::shared_ptr<const Waker> loopWaker)
    : waker_(std::move(loopWaker)),
      stdoutOnly_(sizes.stdoutOnly),
      wipe_(sizes.wipe),
      in_(sizes.receive),
      out_(sizes.send) {}

Channel::~Channel() {
  if (wipe_) {
    in_.wipe();
    out_.wipe();
  }
}

Result<std::size_t> Channel::read(std::span<char> buf) {
  std::lock_guard reader(readMu_);
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return userClosed_ || !in_.empty() || remoteEof_ || ended_; });
  if (userClosed_) return kClosedPipe;
  if (in_.empty()) return std::size_t{0};
  const auto data = in_.readable();
  const std::size_t n = std::min(buf.size(), data.size());
  // The copy runs without mu_ so the loop can keep storing. The bytes stay put because readMu_
  // admits one reader and only consume() frees them.
  lock.unlock();
  std::memcpy(buf.data(), data.data(), n);
  lock.lock();
  in_.consume(n);
  // Waits for half the ring to be free instead of waking the loop per read: with the default 16
  // MiB ring, at 8 MiB of room.
  const bool wake = loopWantsRoom_ && in_.room() >= in_.capacity() / 2;
  if (wake) loopWantsRoom_ = false;
  lock.unlock();
  if (wake) waker_->wake();
  return n;
}

Status Channel::write(std::span<const char> data) {
  const ConstBuffer buf{data.data(), data.size()};
  return writev(&buf, 1);
}

Status Channel::writev(const ConstBuffer* bufs, std::size_t n) {
  std::lock_guard writer(writeMu_);
  for (std::size_t i = 0; i < n; ++i) {
    const char* p = static_cast<const char*>(bufs[i].data);
    std::size_t left = bufs[i].size;
    while (left > 0) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return userClosed_ || eofRequested_ || ended_ || out_.room() > 0; });
      // Checked again for each chunk, so a failing call may already have queued part of its bytes.
      if (userClosed_ || eofRequested_) return kClosedPipe;
      if (ended_) return end_.failure.value_or(kClosedPipe);
      const auto room = out_.writable();
      const std::size_t k = std::min(left, room.size());
      lock.unlock();
      std::memcpy(room.data(), p, k);
      lock.lock();
      // Decided now, not before the copy: the loop may have emptied the ring meanwhile and gone
      // to sleep believing there was nothing left to send.
      const bool wasEmpty = out_.empty();
      out_.commit(k);
      lock.unlock();
      if (wasEmpty) waker_->wake();
      p += k;
      left -= k;
    }
  }
  return okStatus();
}

void Channel::sendEof() {
  {
    std::lock_guard lock(mu_);
    if (eofRequested_ || ended_) return;
    eofRequested_ = true;
    changed_.notify_all();
  }
  waker_->wake();
}

void Channel::close() {
  {
    std::lock_guard lock(mu_);
    if (userClosed_) return;
    userClosed_ = true;
    changed_.notify_all();
  }
  waker_->wake();
}

bool Channel::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Channel::waitEnded() const {
  std::unique_lock lock(mu_);
  endedCv_.wait(lock, [&] { return ended_; });
}

ChannelEnd Channel::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

void Channel::markEnded(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  // Only the first report counts; a later one cannot replace the recorded end.
  if (ended_) return;
  ended_ = true;
  remoteEof_ = true;
  if (failure && !end_.failure) end_.failure = std::move(failure);
  changed_.notify_all();
  endedCv_.notify_all();
}

bool Channel::userClosed() const {
  std::lock_guard lock(mu_);
  return userClosed_;
}

}  // namespace kv::transport::ssh
