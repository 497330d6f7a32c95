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
#include <cstring>
#include <memory>
#include <string>

#include "ipc/frame.h"
#include "ipc/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "5e71a100-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "serial_reader: %s\n", what.c_str());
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
    sink_ = std::make_unique<FdWriter>(in_);
    writer_ = std::make_unique<kv::ipc::Writer>(*sink_);
    buf_.resize(1 << 20);
  }
  ~Core() {
    ::close(in_);
    char drain[65536];
    while (::read(out_, drain, sizeof drain) > 0) {
    }
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }

  void request(const std::string& json) {
    if (!writer_->jsonText(json).ok()) die("send request");
  }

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

  // Waits for the session's state `state`; a failure ends the program with its event.
  void waitState(const std::string& state) {
    const std::string needle = "\"state\":\"" + state + "\"";
    for (;;) {
      auto [kind, payload] = next();
      if (kind != kv::ipc::kControl) continue;
      if (payload.find("\"event\":\"error\"") != std::string_view::npos) die(std::string(payload));
      if (payload.find("\"event\":\"state\"") == std::string_view::npos) continue;
      if (payload.find(needle) != std::string_view::npos) return;
      if (payload.find("\"state\":\"failed\"") != std::string_view::npos) die(std::string(payload));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<FdWriter> sink_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s CORE DATADIR DEVICE FAR FILE\n", argv[0]);
    return 2;
  }
  struct stat st {};
  if (::stat(argv[5], &st) != 0) die("stat FILE");
  const uint64_t want = static_cast<uint64_t>(st.st_size);

  Core core(argv[1], argv[2]);
  core.request(R"({"version":1,"id":"o","op":"session.open","session":")" + kSession +
               R"(","profile":{"kind":"serial","serialDevice":")" + argv[3] + R"(","baudRate":4000000}})");
  core.waitState("ready");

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
    auto [kind, payload] = core.next();
    if (kind == kv::ipc::kTerminal) got += payload.size() - kv::ipc::kSessionIDLen;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int status;
  ::waitpid(cat, &status, 0);
  ::close(far);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(got), secs);
  return 0;
}
