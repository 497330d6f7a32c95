// Self-pipe signal handling: the handler records the signal in atomics and writes one byte.
#include "cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace kv::cli {
namespace {

std::atomic<int> gWriteFd{-1};
std::atomic<int> gTerminate{0};
std::atomic<bool> gResized{false};
std::atomic<bool> gSuspended{false};
struct sigaction gSavedSuspend;

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gSaved[4];  // SIGINT, SIGTERM, SIGHUP, SIGWINCH
struct sigaction gSavedPipe;

extern "C" void onSignal(int sig) {
  const int saved = errno;
  if (sig == SIGWINCH) {
    gResized.store(true);
  } else if (sig == SIGTSTP) {
    gSuspended.store(true);
  } else {
    int none = 0;
    gTerminate.compare_exchange_strong(none, sig);
  }
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &b, 1);
  }
  errno = saved;
}

Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("criar o canal de sinais");
  std::unique_ptr<SignalPipe> p(new SignalPipe(UniqueFd(fds[0]), UniqueFd(fds[1])));
  gTerminate.store(0);
  gResized.store(false);
  gWriteFd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read blocked on the terminal must return
  int i = 0;
  for (int sig : kTerminating) ::sigaction(sig, &sa, &gSaved[i++]);
  ::sigaction(SIGWINCH, &sa, &gSaved[i]);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, &gSavedPipe);
  return p;
}

SignalPipe::~SignalPipe() {
  int i = 0;
  for (int sig : kTerminating) ::sigaction(sig, &gSaved[i++], nullptr);
  ::sigaction(SIGWINCH, &gSaved[i], nullptr);
  ::sigaction(SIGPIPE, &gSavedPipe, nullptr);
  gWriteFd.store(-1);
}

int SignalPipe::drain() {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
  return gTerminate.load();
}

bool SignalPipe::takeResized() { return gResized.exchange(false); }

int SignalPipe::terminatingSignal() { return gTerminate.load(); }

namespace {
void catchSuspend() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGTSTP, &sa, nullptr);
}
}  // namespace

SuspendSignal::SuspendSignal() {
  gSuspended.store(false);
  ::sigaction(SIGTSTP, nullptr, &gSavedSuspend);
  catchSuspend();
}

SuspendSignal::~SuspendSignal() { ::sigaction(SIGTSTP, &gSavedSuspend, nullptr); }

bool SuspendSignal::take() { return gSuspended.exchange(false); }

void SuspendSignal::stopNow() {
  // SIGSTOP, not SIGTSTP: a process group without a shell of its session (orphaned) ignores the
  // latter.
  ::raise(SIGSTOP);
}

}  // namespace kv::cli
