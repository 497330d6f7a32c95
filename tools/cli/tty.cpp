// Raw mode and window size through termios and TIOCGWINSZ.
#include "cli/tty.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kv::cli {
namespace {

// Restoring must not be cut short by a signal arriving at that moment.
void setModes(int fd, const termios& t) {
  while (::tcsetattr(fd, TCSADRAIN, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error(std::string("modo do terminal: ") + std::strerror(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  std::unique_ptr<RawMode> mode(new RawMode(fd, saved, raw));
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    const int e = errno;
    setModes(fd, saved);
    return Error(std::string("modo do terminal: ") + std::strerror(e));
  }
  return mode;
}

RawMode::~RawMode() { setModes(fd_, saved_); }

void RawMode::suspend() {
  if (!raw_on_) return;
  setModes(fd_, saved_);
  raw_on_ = false;
}

void RawMode::resume() {
  if (raw_on_) return;
  setModes(fd_, raw_);
  raw_on_ = true;
}

std::optional<WindowSize> windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

}  // namespace kv::cli
