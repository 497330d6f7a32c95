// Large remote directories through "files.list" of kestrelvane-core, for bench/listing.sh. The data
// dir's known_hosts already trusts the server, so no question comes up.
//   core CORE DATADIR PORT USER KEY DIR REPS
//       one "sftp" session, then DIR listed REPS times. Prints
//         "open SECONDS RSS_KIB"                  the core's start to "ready", its resident set then
//         "list SECONDS ok ENTRIES" or "list SECONDS refused TEXT"   each listing, request to reply
//         "memory PEAK_KIB RSS_AFTER_KIB"          the core's peak, and its resident set afterwards
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "1157aaaa-0000-4000-8000-00000000beef";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "listing_driver: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Entries in the reply's "entries" array.
std::size_t entries(const kvbench::Message& m) {
  for (const auto& [k, v] : m.node.members) {
    if (k == "entries") return v.items.size();
  }
  die("reply without entries: " + m.text->substr(0, 200));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 9 || std::string(argv[1]) != "core") {
    std::fprintf(stderr, "usage: listing_driver core CORE DATADIR PORT USER KEY DIR REPS\n");
    return 2;
  }
  const std::string dir = argv[7];
  const int reps = std::atoi(argv[8]);
  const auto t0 = Clock::now();
  kvbench::FrameClient core(argv[2], argv[3]);
  core.stopCoreOnSignals();
  auto hello = core.call("hello", R"({"version":1,"id":"hello","op":"hello"})");
  if (!hello.isEvent("result")) die("hello: " + *hello.text);
  core.open(kSession,
            R"({"kind":"sftp","host":"127.0.0.1","port":)" + std::string(argv[4]) + R"(,"user":)" +
                kvbench::quoted(argv[5]) + R"(,"keyPath":)" + kvbench::quoted(argv[6]) + "}",
            false);
  std::printf("open %.4f %ld\n", seconds(t0, Clock::now()), rssKiB(core.pid()));
  std::fflush(stdout);
  for (int i = 0; i < reps; ++i) {
    const std::string id = "list-" + std::to_string(i);
    const auto s = Clock::now();
    auto m = core.call(id,
                       R"({"version":1,"id":")" + id + R"(","op":"files.list","session":")" + kSession +
                           R"(","path":)" + kvbench::quoted(dir) + "}",
                       std::chrono::minutes(5));
    const double secs = seconds(s, Clock::now());
    if (m.isEvent("result")) {
      std::printf("list %.4f ok %zu\n", secs, entries(m));
    } else {
      std::printf("list %.4f refused %s\n", secs, m.member("message").c_str());
    }
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("memory %ld %ld\n", core.peakRssKiB(), rssKiB(core.pid()));
  auto closed = core.call("close", R"({"version":1,"id":"close","op":"session.close","session":")" + kSession + "\"}");
  if (!closed.isEvent("result")) die("session.close: " + *closed.text);
  return 0;
}
