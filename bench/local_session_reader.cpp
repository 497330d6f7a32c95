// Local-session figures through kestrelvane-core and, for comparison, through a bare pseudo-terminal:
//   core-throughput CORE DATADIR FILE   a local shell runs `exec cat FILE`; its terminal frames are drained
//   pty-throughput FILE                 /bin/sh runs `exec cat FILE` on a pty read in 16 KiB pieces
//   core-latency CORE DATADIR N         N keystrokes, each timed until the line discipline's echo returns
//   pty-latency N                       the same straight on the pty master
// Throughput prints "bytes SECONDS"; latency prints the median and the 90th percentile in microseconds.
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
#include <string>
#include <vector>

#include "frame_client.h"
#include "ipc/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "0123abcd-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "local_session_reader: %s\n", what.c_str());
  std::exit(1);
}

// The core read on this thread, frames cut from its buffer without copying payloads.
class Core final : public kvbench::FrameClient {
 public:
  Core(const std::string& program, const std::string& dataDir) : FrameClient(program, dataDir, Reading::kDirect) {}
  void type(std::string_view bytes) { sendTerminal(kSession, bytes); }
  void openShell() { open(kSession, R"({"kind":"local","localShell":"cmd"})"); }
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
    const uint64_t before = core.terminalBytes();
    const auto t0 = Clock::now();
    core.type(std::string("exec cat '") + argv[4] + "'\n");
    core.waitState(kSession, "closed");
    const uint64_t bytes = core.terminalBytes() - before;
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
        const auto f = core.frame();
        if (f.kind == kv::ipc::kTerminal &&
            f.payload.substr(kv::ipc::kSessionIDLen).find('a') != std::string_view::npos) {
          break;
        }
      }
      if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (i % 1000 == 999) core.type("\x15");  // kill the line before it fills
    }
    core.type("\x15" "exit\n");
    core.waitState(kSession, "closed");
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
