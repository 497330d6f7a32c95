// Self-pipe signal watching: the handler only writes a byte (async-signal-safe); a thread polls the
// pipe and runs the callback. Caught signals return to their defaults in exec'd children.
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace kv::platform {
namespace {

// Write end of the current watcher's pipe, or -1 for none. It is global because a signal handler
// gets no context argument.
std::atomic<int> gSignalPipe{-1};

// Restores errno because it may interrupt code about to read it. A full pipe drops the byte
// harmlessly: those already queued will wake the thread.
extern "C" void onTerminationSignal(int) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t r = ::write(fd, &b, 1);
    (void)r;
  }
  errno = saved;
}

class PosixSignalWatcher final : public SignalWatcher {
 public:
  PosixSignalWatcher(int sigRead, int sigWrite, int stopRead, int stopWrite, std::function<void()> fn)
      : sigRead_(sigRead), sigWrite_(sigWrite), stopRead_(stopRead), stopWrite_(stopWrite), fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Order matters: default actions return first, then the slot is cleared, and the thread is
  // joined before the descriptors it polls are closed. SIGPIPE stays ignored.
  ~PosixSignalWatcher() override {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    gSignalPipe.store(-1);
    char b = 1;
    ssize_t r = ::write(stopWrite_, &b, 1);
    (void)r;
    thread_.join();
    for (int fd : {sigRead_, sigWrite_, stopRead_, stopWrite_}) ::close(fd);
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{sigRead_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        // SA_RESTART does not restart poll(), so a signal handled on this thread ends up here.
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so a signal still queued at shutdown runs no callback.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buf[64];
        // Drains until the non-blocking pipe is empty, so a burst of signals can share one
        // callback.
        while (::read(sigRead_, buf, sizeof buf) > 0) {
        }
        // Runs on the watcher's thread, so it must not destroy the watcher, whose destructor joins
        // that thread.
        fn_();
      }
    }
  }

  int sigRead_, sigWrite_, stopRead_, stopWrite_;
  std::function<void()> fn_;
  std::thread thread_;
};

Error sysError(const char* op) { return Error(std::string(op) + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<SignalWatcher>> watchTerminationSignals(std::function<void()> onSignal) {
  int sig[2], stop[2];
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe");
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    // Taken before the closes, which may change errno.
    Error e = sysError("pipe");
    ::close(sig[0]);
    ::close(sig[1]);
    return e;
  }
  // Set before the handlers are installed, so the first signal already has a pipe.
  gSignalPipe.store(sig[1]);
  auto watcher = std::make_unique<PosixSignalWatcher>(sig[0], sig[1], stop[0], stop[1], std::move(onSignal));
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Writes to a broken pipe now fail with EPIPE instead of killing the process. Unlike a handler,
  // SIG_IGN survives exec.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  return std::unique_ptr<SignalWatcher>(std::move(watcher));
}

}  // namespace kv::platform
