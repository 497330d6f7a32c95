// Terminal modes of the front end's own terminal: raw mode for a session (every key, Ctrl+C
// included, goes to the remote side as a byte) and the window size the session is opened with.
#pragma once

#include <memory>
#include <optional>

#include "platform/wait/os_wait.h"
#include "util/result.h"

namespace kv::cli {

// Raw mode on a terminal for the lifetime of the object; the saved modes come back on destruction
// and during suspend(). Not copyable.
class RawMode {
 public:
  // Fails when `fd` is no terminal.
  static Result<std::unique_ptr<RawMode>> enter(platform::OsHandle fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Back to the saved modes for a while (a question to the user), then raw again.
  void suspend();
  void resume();

  struct Modes;  // the system's saved and raw modes of the terminal

 private:
  explicit RawMode(std::unique_ptr<Modes> modes);
  std::unique_ptr<Modes> modes_;
  bool raw_on_ = true;
};

struct WindowSize {
  int cols = 0;
  int rows = 0;
};

// The size of the terminal on `fd`, or nullopt when it is no terminal or reports 0×0.
std::optional<WindowSize> windowSize(platform::OsHandle fd);

}  // namespace kv::cli
