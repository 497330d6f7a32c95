// Raw mode and window size through termios and TIOCGWINSZ.
#include "cli/tty.h"

#include <sys/ioctl.h>
#include <termios.h>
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

struct RawMode::Modes {
  int fd;
  termios saved, raw;
};

RawMode::RawMode(std::unique_ptr<Modes> modes) : modes_(std::move(modes)) {}

Result<std::unique_ptr<RawMode>> RawMode::enter(platform::OsHandle fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error(std::string("modo do terminal: ") + std::strerror(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  std::unique_ptr<RawMode> mode(new RawMode(std::unique_ptr<Modes>(new Modes{fd, saved, raw})));
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    const int e = errno;
    setModes(fd, saved);
    return Error(std::string("modo do terminal: ") + std::strerror(e));
  }
  return mode;
}

RawMode::~RawMode() { setModes(modes_->fd, modes_->saved); }

void RawMode::suspend() {
  if (!raw_on_) return;
  setModes(modes_->fd, modes_->saved);
  raw_on_ = false;
}

void RawMode::resume() {
  if (raw_on_) return;
  setModes(modes_->fd, modes_->raw);
  raw_on_ = true;
}

std::optional<WindowSize> windowSize(platform::OsHandle fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

}  // namespace kv::cli
