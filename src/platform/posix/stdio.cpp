// POSIX standard streams: each descriptor is reopened through /proc/self/fd as a new open file
// description in non-blocking mode (so the flag does not leak to whoever shares the original), and
// every wait is a poll() on it plus an eventfd that close() signals.
#include "platform/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace kv::platform {
namespace {

const Error kClosed("file already closed");

Error sysError(const char* op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

// A non-blocking descriptor for the same file as `fd`.
int nonBlockingCopy(int fd, int accmode, bool& restoreFlags, int& savedFlags) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int copy = ::open(path.c_str(), accmode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (copy >= 0) return copy;
  // Sockets cannot be reopened: share the description and restore its flags when done.
  copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return -1;
  savedFlags = ::fcntl(copy, F_GETFL);
  if (savedFlags >= 0 && (savedFlags & O_NONBLOCK) == 0) {
    ::fcntl(copy, F_SETFL, savedFlags | O_NONBLOCK);
    restoreFlags = true;
  }
  return copy;
}

class PosixStdio final : public StdioStreams {
 public:
  PosixStdio(int origIn, int origOut, int in, int out, int wake, bool restoreIn, int inFlags, bool restoreOut,
             int outFlags)
      : origIn_(origIn), origOut_(origOut), in_(*this, in, POLLIN), out_(*this, out, POLLOUT), wake_(wake),
        restoreIn_(restoreIn), inFlags_(inFlags), restoreOut_(restoreOut), outFlags_(outFlags),
        devNull_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {}

  ~PosixStdio() override {
    close();
    if (restoreIn_) ::fcntl(in_.fd, F_SETFL, inFlags_);
    if (restoreOut_) ::fcntl(out_.fd, F_SETFL, outFlags_);
    ::close(in_.fd);
    ::close(out_.fd);
    ::close(wake_);
    if (devNull_ >= 0) ::close(devNull_);
  }

  ByteReader& in() override { return in_; }
  ByteWriter& out() override { return out_; }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof one);
    (void)r;
    // The originals go too, so the peer sees the end; our copies stay open until destruction
    // because a reader or writer may still be inside poll() on them. /dev/null takes their place
    // so the numbers 0 and 1 are never handed out again to an unrelated file.
    if (devNull_ >= 0) {
      ::dup2(devNull_, origIn_);
      ::dup2(devNull_, origOut_);
    }
  }

 private:
  struct Stream final : ByteReader, ByteWriter {
    Stream(PosixStdio& o, int f, short ev) : owner(o), fd(f), events(ev) {}
    PosixStdio& owner;
    int fd;
    short events;

    // Waits until the descriptor is ready; false when closed.
    Status waitReady() {
      for (;;) {
        if (owner.closed_.load()) return kClosed;
        pollfd fds[2] = {{fd, events, 0}, {owner.wake_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          return sysError("poll", errno);
        }
        if (fds[1].revents != 0) return kClosed;
        if (fds[0].revents != 0) return {};
      }
    }

    Result<std::size_t> read(void* buf, std::size_t n) override {
      for (;;) {
        if (owner.closed_.load()) return kClosed;
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
        KV_TRY(waitReady());
      }
    }

    Result<std::size_t> write(const void* buf, std::size_t n) override {
      ConstBuffer b{buf, n};
      return writev(&b, 1);
    }

    Result<std::size_t> writev(const ConstBuffer* bufs, std::size_t n) override {
      iovec iov[8];
      int count = 0;
      for (std::size_t i = 0; i < n && count < 8; ++i) {
        iov[count++] = {const_cast<void*>(bufs[i].data), bufs[i].size};
      }
      for (;;) {
        if (owner.closed_.load()) return kClosed;
        ssize_t r = ::writev(fd, iov, count);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) return std::size_t{0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
        KV_TRY(waitReady());
      }
    }
  };

  int origIn_, origOut_;
  Stream in_, out_;
  int wake_;
  bool restoreIn_;
  int inFlags_;
  bool restoreOut_;
  int outFlags_;
  int devNull_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<StdioStreams>> openStdio(int inFd, int outFd) {
  bool restoreIn = false, restoreOut = false;
  int inFlags = 0, outFlags = 0;
  int in = nonBlockingCopy(inFd, O_RDONLY, restoreIn, inFlags);
  if (in < 0) return sysError("stdin", errno);
  int out = nonBlockingCopy(outFd, O_WRONLY, restoreOut, outFlags);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysError("stdout", e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(in);
    ::close(out);
    return sysError("eventfd", e);
  }
  return std::unique_ptr<StdioStreams>(
      new PosixStdio(inFd, outFd, in, out, wake, restoreIn, inFlags, restoreOut, outFlags));
}

}  // namespace kv::platform
