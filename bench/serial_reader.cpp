// Serial throughput through kestrelvane-core: a serial session on DEVICE (one end of a socat pty
// pair) while `cat FILE` writes into FAR (the other end); the terminal frames are drained and
// counted until all of FILE came through. Prints "BYTES SECONDS" from the start of cat.
//   serial_reader CORE DATADIR DEVICE FAR FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"
#include "ipc/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "5e71a100-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "serial_reader: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s CORE DATADIR DEVICE FAR FILE\n", argv[0]);
    return 2;
  }
  struct stat st {};
  if (::stat(argv[5], &st) != 0) die("stat FILE");
  const uint64_t want = static_cast<uint64_t>(st.st_size);

  // Read on this thread, frames cut from the client's buffer without copying payloads.
  kvbench::FrameClient core(argv[1], argv[2], kvbench::FrameClient::Reading::kDirect);
  core.open(kSession, R"({"kind":"serial","serialDevice":)" + kvbench::quoted(argv[3]) + R"(,"baudRate":4000000})",
            /*withSize=*/false);

  const int far = ::open(argv[4], O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (far < 0) die("open FAR");
  const auto t0 = Clock::now();
  const pid_t cat = ::fork();
  if (cat == 0) {
    ::dup2(far, 1);
    ::execl("/bin/cat", "cat", argv[5], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  uint64_t got = 0;
  while (got < want) {
    const auto f = core.frame();
    if (f.kind == kv::ipc::kTerminal) got += f.payload.size() - kv::ipc::kSessionIDLen;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int status;
  ::waitpid(cat, &status, 0);
  ::close(far);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(got), secs);
  return 0;
}
