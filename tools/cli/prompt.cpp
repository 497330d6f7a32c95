// Reading an answer in canonical mode with echo switched off as needed.
#include "cli/prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/signals.h"
#include "util/fdwait.h"

namespace kv::cli {
namespace {

void writeText(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Line mode for the question; the saved modes come back on destruction.
class LineMode {
 public:
  LineMode(int fd, bool echo) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    active_ = true;
    termios t = saved_;
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    if (echo) {
      t.c_lflag |= ECHO;
    } else {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      t.c_lflag |= ECHONL;  // the newline still shows, so the next output starts on its own line
    }
    ::tcsetattr(fd, TCSAFLUSH, &t);
  }
  ~LineMode() {
    if (!active_) return;
    while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
  }
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Challenge challengeFrom(const Message& m) {
  Challenge c;
  c.session = m.str("session");
  c.id = m.str("challengeID");
  c.kind = m.str("kind");
  c.prompt = m.str("prompt");
  c.host = m.str("host");
  c.user = m.str("user");
  c.fingerprint = m.str("fingerprint");
  c.echo = m.flag("echo");
  return c;
}

PromptReply askOnTerminal(int fd, const Challenge& c) {
  LineMode mode(fd, c.echo);
  std::string text = "\n";  // output post-processing is on: "\n" ends a line
  if (!c.host.empty()) text += "Servidor: " + (c.user.empty() ? c.host : c.user + "@" + c.host) + "\n";
  if (!c.fingerprint.empty()) text += "Impressão digital: " + c.fingerprint + "\n";
  text += c.prompt;
  if (text.empty() || (text.back() != ' ' && text.back() != '\n')) text += ' ';
  writeText(fd, text);

  std::string line;
  line.reserve(4096);  // no reallocation leaves a copy of the answer behind
  PromptReply reply;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && SignalPipe::terminatingSignal() == 0) continue;
    if (n <= 0) break;  // end of input, an error or a terminating signal: cancelled
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) {
      reply.cancelled = false;
      break;
    }
  }
  secureZero(buf, sizeof buf);
  if (!reply.cancelled) {
    reply.answer = Secret::take(line);
  } else {
    secureZero(line.data(), line.size());
    writeText(fd, "\n");
  }
  return reply;
}

PromptReply askOnControllingTerminal(const Challenge& c) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return PromptReply{};
  return askOnTerminal(tty.get(), c);
}

}  // namespace kv::cli
