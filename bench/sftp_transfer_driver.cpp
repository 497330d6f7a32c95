// Drives verified SFTP transfers through kestrelvane-core for bench/sftp_transfer.sh:
//   sftp_transfer_driver CORE DATADIR HOST PORT KEY LOCAL REMOTE LOCAL_COPY REPS
// opens an SFTP-only session to root@HOST:PORT with KEY (accepting the host key), then REPS
// times uploads LOCAL to REMOTE and downloads REMOTE to LOCAL_COPY (both new names each time).
// Prints per run "put|get COPY_SECONDS TOTAL_SECONDS": the copy phase runs from the first progress
// event to the "verify" event, the total from the first byte of the request to the reply. Ends
// with "rss KIB", the core's peak resident set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "5f7a0000-1111-4222-8333-444455556666";
const std::string kTransfer = "5f7a0000-1111-4222-8333-777788889999";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sftp_transfer_driver: %s\n", what.c_str());
  std::exit(1);
}

using kvbench::quoted;

struct Timing {
  double copy, total;
};

Timing transfer(kvbench::FrameClient& core, const std::string& op, const std::string& local, const std::string& remote,
                int n) {
  const std::string id = "t" + std::to_string(n);
  const auto t0 = Clock::now();
  core.send(R"({"version":1,"id":")" + id + R"(","op":")" + op + R"(","session":")" + kSession + R"(","transferID":")" +
            kTransfer + R"(","localPath":)" + quoted(local) + R"(,"remotePath":)" + quoted(remote) +
            R"(,"overwrite":false})");
  Clock::time_point first{}, verify{};
  for (;;) {
    const kvbench::Message m = core.next(kvbench::kNoLimit);
    const std::string ev = m.member("event");
    if (ev == "files.progress") {
      if (first == Clock::time_point{}) first = Clock::now();
      if (m.member("phase") == "verify") verify = Clock::now();
    } else if ((ev == "result" || ev == "error") && m.member("id") == id) {
      if (ev == "error" || m.text->find("cancelled") != std::string::npos) die(*m.text);
      const auto t3 = Clock::now();
      auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
      return {secs(verify - first), secs(t3 - t0)};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) die("usage: CORE DATADIR HOST PORT KEY LOCAL REMOTE LOCAL_COPY REPS");
  const std::string local = argv[6], remote = argv[7], copy = argv[8];
  const int reps = std::atoi(argv[9]);
  // Read on this thread, so that each event is timed when it arrives.
  kvbench::FrameClient core(argv[1], argv[2], kvbench::FrameClient::Reading::kDirect);
  core.open(kSession,
            R"({"kind":"sftp","host":)" + quoted(argv[3]) + R"(,"port":)" + argv[4] + R"(,"user":"root","keyPath":)" +
                quoted(argv[5]) + "}",
            /*withSize=*/false);
  for (int i = 0; i < reps; ++i) {
    ::unlink(remote.c_str());
    const Timing put = transfer(core, "files.upload", local, remote, 2 * i);
    std::printf("put %.6f %.6f\n", put.copy, put.total);
    ::unlink(copy.c_str());
    const Timing get = transfer(core, "files.download", copy, remote, 2 * i + 1);
    std::printf("get %.6f %.6f\n", get.copy, get.total);
    std::fflush(stdout);
  }
  std::printf("rss %ld\n", core.peakRssKiB());
  return 0;
}
