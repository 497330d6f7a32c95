// Wakeable waits, the Waker and UniqueFd over the OS primitives of platform/wait.
#include "util/fdwait.h"

#include <string>

namespace kv {

void UniqueFd::reset(Handle fd) {
  // Passing the handle already owned must not close it, or the object would go on holding a closed
  // descriptor.
  if (fd_ != platform::kNoOsHandle && fd_ != fd) platform::closeHandle(fd_);
  fd_ = fd;
}

Waker::Waker() : fd_(platform::makeWakeEvent()) {}

void Waker::wake() const {
  if (fd_.valid()) platform::signalWakeEvent(fd_.get());
}

void Waker::drain() const {
  if (fd_.valid()) platform::drainWakeEvent(fd_.get());
}

Result<Ready> waitFd(UniqueFd::Handle fd, bool forWrite, const Waker* waker, const Context* ctx, int timeoutMs) {
  platform::WaitItem items[3] = {};
  std::size_t count = 0;
  const auto add = [&](UniqueFd::Handle h, unsigned events) {
    items[count].handle = h;
    items[count].events = events;
    return count++;
  };
  const std::size_t mainIdx = add(fd, forWrite ? platform::kWaitOut : platform::kWaitIn);
  // 3 is one past the last slot, so an index left at 3 fails the `< count` tests below, whatever
  // was added.
  std::size_t wakeIdx = 3, ctxIdx = 3;
  if (waker != nullptr) {
    if (!waker->ok()) return Error("wake-up descriptor unavailable");
    wakeIdx = add(waker->fd(), platform::kWaitIn);
  }
  if (ctx != nullptr) {
    // Checked before the poll, so an ended context gives kWoken without touching the fd or needing
    // a done descriptor.
    if (ctx->done()) return Ready::kWoken;
    const auto dfd = ctx->doneFd();
    if (dfd == platform::kNoOsHandle) return Error("wake-up descriptor unavailable");
    ctxIdx = add(dfd, platform::kWaitIn);
  }

  std::string error;
  const int n = platform::waitHandles(items, count, timeoutMs, error);
  if (n < 0) return Error(error);
  if (n == 0) return Ready::kTimeout;

  // Nothing is drained here: the waker stays ready, and later waits return kWoken too, until its
  // owner calls drain().
  if (wakeIdx < count && items[wakeIdx].ready != 0) return Ready::kWoken;
  if (ctxIdx < count && items[ctxIdx].ready != 0) return Ready::kWoken;
  const unsigned r = items[mainIdx].ready;
  if (r & platform::kWaitInvalid) return Error("poll: bad file descriptor");
  if (forWrite) {
    // Hang-up goes first for writes, as room may be reported along with it. For reads the order is
    // reversed: input or hang-up comes before an error, so bytes already received can still be
    // read.
    if (r & (platform::kWaitErr | platform::kWaitHup)) return Ready::kError;
    if (r & platform::kWaitOut) return Ready::kWritable;
  } else {
    if (r & (platform::kWaitIn | platform::kWaitHup)) return Ready::kReadable;
    if (r & platform::kWaitErr) return Ready::kError;
  }
  return Ready::kError;
}

}  // namespace kv
