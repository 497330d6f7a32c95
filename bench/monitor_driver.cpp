// The remote monitor through kestrelvane-core, for bench/monitor.sh.
//   script                                 prints the script of a sample with every figure
//   samples CORE DATADIR PORT USER KEY     opens an "ssh" session (the data dir's known_hosts trusts
//                                          the server), then for each line on standard input takes
//                                          one sample with every figure and prints its seconds
//                                          (request to reply), or "error TEXT"
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "frame_client.h"
#include "transport/monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "0b0b0b0b-4567-49ab-8def-0123456789ab";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "script" && argc == 2) {
    const kv::transport::Metrics every{true, true, true, true, false, true, true, true};
    std::fputs(kv::transport::monitorScript(every).c_str(), stdout);
    return 0;
  }
  if (mode != "samples" || argc != 7) {
    std::fprintf(stderr, "usage: monitor_driver script | samples CORE DATADIR PORT USER KEY\n");
    return 2;
  }
  kvbench::FrameClient core(argv[2], argv[3]);
  core.stopCoreOnSignals();
  core.send(R"({"version":1,"id":"h","op":"hello"})");
  core.openSsh(kSession, std::atoi(argv[4]), argv[5], argv[6]);
  const std::string metrics =
      R"("metrics":{"uptime":true,"cpu":true,"memory":true,"disk":true,"network":true,"tcp":true,"openFiles":true})";
  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    const std::string id = "s" + std::to_string(++n);
    char monitorID[40];
    std::snprintf(monitorID, sizeof monitorID, "0c0c0c0c-4567-49ab-8def-%012d", n);
    const auto t0 = Clock::now();
    auto reply = core.call(id, R"({"version":1,"id":")" + id + R"(","op":"monitor.sample","session":")" + kSession +
                                   R"(","monitorID":")" + monitorID + "\"," + metrics + "}");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (reply.isEvent("result")) {
      std::printf("%.6f\n", s);
    } else {
      std::printf("error %s\n", reply.member("message").c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
