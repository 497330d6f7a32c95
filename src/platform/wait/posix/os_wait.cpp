// eventfd wake-ups and poll() waits.
#include "platform/wait/os_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kv::platform {

// A wake-up is a kernel counter above zero: signalling adds one, which makes the descriptor
// readable to poll, and draining reads it back to zero. waitHandles copies its items into a pollfd
// array, polls, and copies the results back, so events and sockets are waited on alike. Events are
// non-blocking, so neither signalling nor draining one stalls its caller.
OsHandle makeWakeEvent() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signalWakeEvent(OsHandle ev) {
  if (ev < 0) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(ev, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is saturated: it is readable already.
}

// One read returns the whole count and zeroes it, so three signals need a single drain; with none
// pending it fails at once.
void drainWakeEvent(OsHandle ev) {
  if (ev < 0) return;
  std::uint64_t value;
  ssize_t n;
  do {
    n = ::read(ev, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

void closeHandle(OsHandle h) {
  if (h >= 0) ::close(h);
}

int waitHandles(WaitItem* items, std::size_t count, int timeoutMs, std::string& error) {
  constexpr std::size_t kMax = 8;
  if (count > kMax) {
    error = "poll: too many descriptors";
    return -1;
  }
  pollfd fds[kMax] = {};
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].handle;  // a negative fd is ignored by poll
    fds[i].events = static_cast<short>(((items[i].events & kWaitIn) ? POLLIN : 0) |
                                       ((items[i].events & kWaitOut) ? POLLOUT : 0));
  }
  // Fixed before the first poll, so that interruptions do not lengthen the total wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int wait = timeoutMs;
  int n;
  for (;;) {
    n = ::poll(fds, static_cast<nfds_t>(count), wait);
    if (n >= 0) break;
    if (errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      return -1;
    }
    if (timeoutMs >= 0) {
      // Rounded up: 0.4 ms left polls for 1 ms, not 0, which would end before the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    items[i].ready = ((r & POLLIN) ? kWaitIn : 0u) | ((r & POLLOUT) ? kWaitOut : 0u) |
                     ((r & POLLERR) ? kWaitErr : 0u) | ((r & POLLHUP) ? kWaitHup : 0u) |
                     ((r & POLLNVAL) ? kWaitInvalid : 0u);
  }
  return n;
}

}  // namespace kv::platform
