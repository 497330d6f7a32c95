// poll()-based wakeable waits, the eventfd Waker and UniqueFd.
#include "util/fdwait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kv {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() const {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is saturated: it is readable already.
}

void Waker::drain() const {
  if (!fd_.valid()) return;
  std::uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

Result<Ready> waitFd(int fd, bool forWrite, const Waker* waker, const Context* ctx, int timeoutMs) {
  pollfd fds[3] = {};
  nfds_t count = 0;
  const auto add = [&](int f, short events) {
    fds[count].fd = f;
    fds[count].events = events;
    return count++;
  };
  const nfds_t mainIdx = add(fd, forWrite ? POLLOUT : POLLIN);  // a negative fd is ignored by poll
  nfds_t wakeIdx = 3, ctxIdx = 3;
  if (waker != nullptr) {
    if (!waker->ok()) return Error("wake-up descriptor unavailable");
    wakeIdx = add(waker->fd(), POLLIN);
  }
  if (ctx != nullptr) {
    if (ctx->done()) return Ready::kWoken;
    const int dfd = ctx->doneFd();
    if (dfd < 0) return Error("wake-up descriptor unavailable");
    ctxIdx = add(dfd, POLLIN);
  }

  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    const int n = ::poll(fds, count, wait);
    if (n > 0) break;
    if (n == 0) return Ready::kTimeout;
    if (errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }

  if (wakeIdx < count && fds[wakeIdx].revents != 0) return Ready::kWoken;
  if (ctxIdx < count && fds[ctxIdx].revents != 0) return Ready::kWoken;
  const short r = fds[mainIdx].revents;
  if (r & POLLNVAL) return Error("poll: bad file descriptor");
  if (forWrite) {
    if (r & (POLLERR | POLLHUP)) return Ready::kError;
    if (r & POLLOUT) return Ready::kWritable;
  } else {
    if (r & (POLLIN | POLLHUP)) return Ready::kReadable;
    if (r & POLLERR) return Ready::kError;
  }
  return Ready::kError;
}

}  // namespace kv
