// Wakeable waits on file descriptors. A thread blocked on an fd must be woken, not surprised by a
// close: block in waitFd() on the fd plus a Waker owned by the object (and the context's done fd);
// to stop the thread, wake() it, and only after it returned release the fd.
#pragma once

#include "platform/wait/os_wait.h"
#include "util/context.h"
#include "util/result.h"

namespace kv {

// Owns a file descriptor (Windows: a socket or handle) and closes it on destruction. Movable, not
// copyable.
class UniqueFd {
 public:
  using Handle = platform::OsHandle;
  UniqueFd() = default;
  explicit UniqueFd(Handle fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  Handle get() const { return fd_; }
  bool valid() const { return fd_ != platform::kNoOsHandle; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  Handle release() {
    Handle fd = fd_;
    fd_ = platform::kNoOsHandle;
    return fd;
  }
  // Closes the current fd (if any) and takes `fd`.
  void reset(Handle fd = platform::kNoOsHandle);

 private:
  Handle fd_ = platform::kNoOsHandle;
};

// A wake-up descriptor (an eventfd; Windows: a socket). wake() may be called from any thread, any
// number of times; the fd stays readable until drain(). Not copyable.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when the eventfd could not be created (out of descriptors); wake() then does nothing.
  bool ok() const { return fd_.valid(); }
  void wake() const;
  // Consumes pending wake-ups (call it from the waiting thread before acting on them).
  void drain() const;
  UniqueFd::Handle fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

enum class Ready { kReadable, kWritable, kWoken, kTimeout, kError };

// Waits until `fd` is readable (or writable when `forWrite`), `waker` is woken, `ctx` ends, or
// `timeoutMs` passes (negative: no limit). A woken waker and an ended context both give kWoken
// (check ctx->done() to tell them apart) and win over fd readiness, so a stop request is never
// starved. Hang-up counts as readable for reads (the read sees end of file) and as kError for
// writes; an error condition on the fd gives kError. `waker` and `ctx` may be null; a negative
// `fd` waits only for the others. Interrupted polls are retried. Errors: poll failures, an fd
// that is not open, a waker or context whose descriptor could not be made.
Result<Ready> waitFd(UniqueFd::Handle fd, bool forWrite, const Waker* waker, const Context* ctx, int timeoutMs);

}  // namespace kv
