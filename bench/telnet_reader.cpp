// Telnet output throughput: a telnet server's shell runs `exec cat FILE`, read until the end.
//   core CORE DATADIR PORT FILE   through kestrelvane-core: a "telnet" session, its terminal frames drained
//   raw PORT FILE                 a bare TCP reader on the same server: no Telnet processing at all
// Both print "BYTES SECONDS": the bytes delivered (data bytes for the core, wire bytes for raw) and the
// time from sending the command to the end of the output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "7e1e7e1e-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "telnet_reader: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int dialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "core" && argc == 6) {
    // Read on this thread, frames cut from the client's buffer without copying payloads.
    kvbench::FrameClient core(argv[2], argv[3], kvbench::FrameClient::Reading::kDirect);
    core.open(kSession, R"({"kind":"telnet","host":"127.0.0.1","port":)" + std::to_string(std::atoi(argv[4])) + "}");
    const uint64_t before = core.terminalBytes();
    const auto t0 = Clock::now();
    core.sendTerminal(kSession, std::string("exec cat '") + argv[5] + "'\r");
    core.waitState(kSession, "closed");
    const uint64_t bytes = core.terminalBytes() - before;
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    return 0;
  }
  if (mode == "raw" && argc == 4) {
    const int fd = dialLoopback(std::atoi(argv[2]));
    const std::string cmd = std::string("exec cat '") + argv[3] + "'\r\n";
    const auto t0 = Clock::now();
    if (::write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) die("write");
    uint64_t bytes = 0;
    std::string buf(16 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += static_cast<uint64_t>(n);
    }
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    ::close(fd);
    return 0;
  }
  std::fprintf(stderr, "usage: telnet_reader core CORE DATADIR PORT FILE | raw PORT FILE\n");
  return 2;
}
