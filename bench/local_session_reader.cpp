// Local-session figures through kestrelvane-core and, for comparison, through a bare pseudo-terminal:
//   core-throughput CORE DATADIR FILE   a local shell runs `exec cat FILE`; its terminal frames are drained
//   pty-throughput FILE                 /bin/sh runs `exec cat FILE` on a pty read in 16 KiB pieces
//   core-latency CORE DATADIR N         N keystrokes, each timed until the line discipline's echo returns
//   pty-latency N                       the same straight on the pty master
// Throughput prints "bytes SECONDS"; latency prints the median and the 90th percentile in microseconds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "ipc/writer.h"
#include "json/json.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "0123abcd-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "local_session_reader: %s\n", what.c_str());
  std::exit(1);
}

class FdWriter final : public kv::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  kv::Result<std::size_t> write(const void* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::write(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("write failed");
    }
  }

 private:
  int fd_;
};

// The core with pipes; frames are cut from a large buffer without copying payloads.
class Core {
 public:
  Core(const std::string& program, const std::string& dataDir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), "--data-dir", dataDir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    writerOut_ = std::make_unique<FdWriter>(in_);
    writer_ = std::make_unique<kv::ipc::Writer>(*writerOut_);
    buf_.resize(1 << 20);
  }
  ~Core() {
    ::close(in_);
    char sink[65536];
    while (::read(out_, sink, sizeof sink) > 0) {
    }
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }

  void request(const std::string& json) {
    if (!writer_->jsonText(json).ok()) die("send request");
  }
  void type(std::string_view bytes) {
    if (!writer_->bytes(kSession, bytes).ok()) die("send input");
  }

  // The next frame: kind and a view of its payload, valid until the next call.
  std::pair<uint8_t, std::string_view> next() {
    for (;;) {
      const std::size_t avail = end_ - pos_;
      if (avail >= 5) {
        auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(buf_[pos_ + i])); };
        const std::size_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
        if (len == 0 || len > kv::ipc::kMaxControlPayload + 1) die("bad frame");
        if (avail >= 4 + len) {
          const auto kind = static_cast<uint8_t>(buf_[pos_ + 4]);
          std::string_view payload(buf_.data() + pos_ + 5, len - 1);
          pos_ += 4 + len;
          return {kind, payload};
        }
        if (4 + len > buf_.size()) buf_.resize(4 + len);
      }
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, avail);
        end_ = avail;
        pos_ = 0;
      }
      const ssize_t n = ::read(out_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("core ended");
      end_ += static_cast<std::size_t>(n);
    }
  }

  // Waits for the session's state event `state`; terminal output meanwhile is counted.
  void waitState(const std::string& state, uint64_t* terminalBytes = nullptr) {
    const std::string needle = "\"state\":\"" + state + "\"";
    for (;;) {
      auto [kind, payload] = next();
      if (kind == kv::ipc::kTerminal) {
        if (terminalBytes != nullptr) *terminalBytes += payload.size() - kv::ipc::kSessionIDLen;
      } else if (kind == kv::ipc::kControl) {
        if (payload.find("\"event\":\"error\"") != std::string_view::npos) die(std::string(payload));
        if (payload.find("\"event\":\"state\"") != std::string_view::npos) {
          if (payload.find(needle) != std::string_view::npos) return;
          if (payload.find("\"state\":\"failed\"") != std::string_view::npos) die(std::string(payload));
        }
      }
    }
  }

  void openShell() {
    request(R"({"version":1,"id":"o","op":"session.open","session":")" + kSession +
            R"(","profile":{"kind":"local","localShell":"cmd"},"cols":80,"rows":24})");
    waitState("ready");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<FdWriter> writerOut_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// /bin/sh on a fresh pty (as its controlling terminal); returns the master.
int shellOnPty(const char* command, pid_t* pid) {
  int master, slave;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) die("openpty");
  *pid = ::fork();
  if (*pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    if (command != nullptr) {
      ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    } else {
      ::execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(slave);
  return master;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void printLatency(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 9 / 10]);
}

constexpr int kWarmUp = 20;

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "core-throughput" && argc == 5) {
    Core core(argv[2], argv[3]);
    core.openShell();
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    core.type(std::string("exec cat '") + argv[4] + "'\n");
    core.waitState("closed", &bytes);
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    return 0;
  }
  if (mode == "pty-throughput" && argc == 3) {
    const std::string cmd = std::string("exec cat '") + argv[2] + "'";
    const auto t0 = Clock::now();
    pid_t pid;
    const int master = shellOnPty(cmd.c_str(), &pid);
    std::vector<char> buf(16384);
    uint64_t bytes = 0;
    for (;;) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the last holder of the slave is gone
      bytes += static_cast<uint64_t>(n);
    }
    int st;
    ::waitpid(pid, &st, 0);
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    ::close(master);
    return 0;
  }
  if (mode == "core-latency" && argc == 5) {
    const int n = std::atoi(argv[4]);
    Core core(argv[2], argv[3]);
    core.openShell();
    std::vector<double> us;
    for (int i = 0; i < n + kWarmUp; ++i) {
      const auto t0 = Clock::now();
      core.type("a");
      for (;;) {
        auto [kind, payload] = core.next();
        if (kind == kv::ipc::kTerminal && payload.substr(kv::ipc::kSessionIDLen).find('a') != std::string_view::npos) break;
      }
      if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 1000 == 999) core.type("\x15");  // kill the line before it fills
    }
    core.type("\x15" "exit\n");
    core.waitState("closed");
    printLatency(us);
    return 0;
  }
  if (mode == "pty-latency" && argc == 3) {
    const int n = std::atoi(argv[2]);
    pid_t pid;
    const int master = shellOnPty(nullptr, &pid);
    std::vector<double> us;
    char buf[4096];
    for (int i = 0; i < n + kWarmUp; ++i) {
      const auto t0 = Clock::now();
      if (::write(master, "a", 1) != 1) die("write");
      for (bool seen = false; !seen;) {
        const ssize_t r = ::read(master, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("pty ended");
        seen = std::memchr(buf, 'a', static_cast<std::size_t>(r)) != nullptr;
      }
      if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 1000 == 999 && ::write(master, "\x15", 1) != 1) die("write");
    }
    [[maybe_unused]] ssize_t w = ::write(master, "\x15" "exit\n", 6);
    while (::read(master, buf, sizeof buf) > 0) {
    }
    int st;
    ::waitpid(pid, &st, 0);
    ::close(master);
    printLatency(us);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s core-throughput CORE DATADIR FILE | pty-throughput FILE | core-latency CORE DATADIR N | "
               "pty-latency N\n",
               argv[0]);
  return 2;
}
