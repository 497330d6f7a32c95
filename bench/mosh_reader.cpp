// A Mosh session through kestrelvane-core, for bench/mosh.sh. The data dir's known_hosts already
// trusts the server and SSH_AUTH_SOCK names an agent that holds the user's key, so no question
// comes up.
//   open CORE DATADIR PORT USER   prints "SPAWN_TO_READY HELLO_TO_READY READY_TO_CLOSED" in seconds:
//                                 the bootstrap and mosh-client's start, then `exit` typed into the
//                                 remote shell until the session has closed
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "66116611-4567-49ab-8def-0123456789ab";

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 6 || std::string(argv[1]) != "open") {
    std::fprintf(stderr, "usage: mosh_reader open CORE DATADIR PORT USER\n");
    return 2;
  }
  const auto t0 = Clock::now();
  kvbench::FrameClient core(argv[2], argv[3]);
  core.stopCoreOnSignals();
  const auto t1 = Clock::now();
  core.send(R"({"version":1,"id":"h","op":"hello"})");
  core.send(R"({"version":1,"id":"open","op":"session.open","session":)" + kvbench::quoted(kSession) +
            R"(,"profile":{"kind":"mosh","host":"127.0.0.1","port":)" + std::string(argv[4]) + R"(,"user":)" +
            kvbench::quoted(argv[5]) + R"(},"allowWSL":true,"cols":80,"rows":24})");
  core.waitState(kSession, "ready", std::chrono::seconds(60));
  const auto t2 = Clock::now();
  // The remote shell reads what is typed once mosh-client has reached the server.
  core.sendTerminal(kSession, "exit\r");
  core.waitState(kSession, "closed", std::chrono::seconds(60));
  std::printf("%.6f %.6f %.6f\n", seconds(t0, t2), seconds(t1, t2), seconds(t2, Clock::now()));
  return 0;
}
