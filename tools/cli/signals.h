// The signals the front end reacts to, delivered through a self-pipe so the event loop sees them in
// poll(): interrupt, termination and hang-up end the program (after the terminal is restored), a
// window-size change is forwarded to the session. Writes to a closed pipe fail instead of killing.
#pragma once

#include <memory>

#include "util/fdwait.h"
#include "util/result.h"

namespace kv::cli {

class SignalPipe {
 public:
  // Installs the handlers (without SA_RESTART, so a blocked read returns with EINTR). One at a time.
  static Result<std::unique_ptr<SignalPipe>> install();
  ~SignalPipe();  // restores the previous dispositions
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Readable while signals are pending.
  UniqueFd::Handle fd() const { return read_.get(); }

  // Drains the pipe; returns the first terminating signal seen so far, or 0.
  int drain();
  // True once after each window-size change (whoever drained the pipe).
  static bool takeResized();

  // The first terminating signal received so far, or 0. Safe to call from anywhere.
  static int terminatingSignal();

 private:
  SignalPipe(UniqueFd r, UniqueFd w) : read_(std::move(r)), write_(std::move(w)) {}
  UniqueFd read_, write_;
};

// Ctrl+Z (SIGTSTP) caught while it lives, through the pipe of the installed SignalPipe, so that a
// command can put its work aside before it stops.
class SuspendSignal {
 public:
  SuspendSignal();
  ~SuspendSignal();  // the previous disposition again
  SuspendSignal(const SuspendSignal&) = delete;
  SuspendSignal& operator=(const SuspendSignal&) = delete;

  // True once after each Ctrl+Z.
  static bool take();
  // Stops the process (SIGSTOP); returns once it is continued (fg, SIGCONT).
  static void stopNow();
};

}  // namespace kv::cli
