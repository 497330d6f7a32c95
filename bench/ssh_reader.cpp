// SSH through kestrelvane-core, for bench/ssh.sh. The data dir's known_hosts already trusts the
// server, so no question comes up.
//   connect CORE DATADIR PORT USER KEY        prints "SPAWN_TO_READY HELLO_TO_READY" in seconds
//   cat CORE DATADIR PORT USER KEY FILE       `exec cat FILE` on the remote terminal, drained to the end;
//                                             prints "BYTES SECONDS" (core start to the final state)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "55115511-4567-49ab-8def-0123456789ab";

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "connect" && argc == 7) || (mode == "cat" && argc == 8)) {
    const auto t0 = Clock::now();
    // Read on this thread, frames cut from the client's buffer without copying payloads.
    kvbench::FrameClient core(argv[2], argv[3], kvbench::FrameClient::Reading::kDirect);
    const auto t1 = Clock::now();
    core.send(R"({"version":1,"id":"h","op":"hello"})");
    core.openSsh(kSession, std::atoi(argv[4]), argv[5], argv[6]);
    if (mode == "connect") {
      std::printf("%.6f %.6f\n", seconds(t0, Clock::now()), seconds(t1, Clock::now()));
      return 0;
    }
    const uint64_t before = core.terminalBytes();
    core.sendTerminal(kSession, std::string("exec cat '") + argv[7] + "'\r");
    core.waitState(kSession, "closed");
    const uint64_t bytes = core.terminalBytes() - before;
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    return 0;
  }
  std::fprintf(stderr, "usage: ssh_reader connect CORE DATADIR PORT USER KEY | cat CORE DATADIR PORT USER KEY FILE\n");
  return 2;
}
