// Live desktop frame rate: a VNC desktop on loopback opened through kestrelvane-core, its pixel
// frames read for SECONDS while the screen keeps changing. Prints "FRAMES SECONDS": full-screen
// equivalents of pixels delivered (pixel bytes ÷ the desktop's bytes) and the time measured.
//   vnc_reader CORE DATADIR PORT SECONDS
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 5) {
    std::fprintf(stderr, "usage: vnc_reader CORE DATADIR PORT SECONDS\n");
    return 2;
  }
  const std::string session = "7e1e7e1e-4567-49ab-8def-0123456789ab";
  kvbench::FrameClient core(argv[1], argv[2], kvbench::FrameClient::Reading::kDirect);
  core.send(R"({"version":1,"id":"o","op":"desktop.open","session":")" + session +
            R"(","allowPlaintext":true,"allowNone":true,"profile":{"kind":"vnc","host":"127.0.0.1","port":)" +
            std::to_string(std::atoi(argv[3])) + "}}");
  long long w = 0, h = 0;
  for (;;) {
    auto f = core.frame();
    if (f.kind != 1) continue;
    const std::string text(f.payload);
    if (text.find("\"desktop.size\"") != std::string::npos) {
      w = std::atoll(text.c_str() + text.find("\"width\":") + 8);
      h = std::atoll(text.c_str() + text.find("\"height\":") + 9);
    }
    if (text.find("\"error\"") != std::string::npos || text.find("\"failed\"") != std::string::npos) {
      std::fprintf(stderr, "vnc_reader: %s\n", text.c_str());
      return 1;
    }
    if (text.find("\"ready\"") != std::string::npos) break;
  }
  const auto limit = std::chrono::duration<double>(std::atof(argv[4]));
  uint64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    auto f = core.frame();
    if (f.kind == 3 && f.payload.size() > 44) bytes += f.payload.size() - 44;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.2f %.3f\n", static_cast<double>(bytes) / static_cast<double>(w * h * 4), secs);
  return 0;
}
