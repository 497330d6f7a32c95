// Terminal modes of the front end's own terminal: raw mode for a session (every key, Ctrl+C
// included, goes to the remote side as a byte) and the window size the session is opened with.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>

#include "util/result.h"

namespace kv::cli {

// Raw mode on a terminal for the lifetime of the object; the saved modes come back on destruction
// and during suspend(). Not copyable.
class RawMode {
 public:
  // Fails when `fd` is no terminal.
  static Result<std::unique_ptr<RawMode>> enter(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Back to the saved modes for a while (a question to the user), then raw again.
  void suspend();
  void resume();

 private:
  RawMode(int fd, const termios& saved, const termios& raw) : fd_(fd), saved_(saved), raw_(raw) {}
  int fd_;
  termios saved_, raw_;
  bool raw_on_ = true;
};

struct WindowSize {
  int cols = 0;
  int rows = 0;
};

// The size of the terminal on `fd`, or nullopt when it is no terminal or reports 0×0.
std::optional<WindowSize> windowSize(int fd);

}  // namespace kv::cli
