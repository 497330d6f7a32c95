// SSH through kestrelvane-core, for bench/ssh.sh. The data dir's known_hosts already trusts the
// server, so no question comes up.
//   connect CORE DATADIR PORT USER KEY        prints "SPAWN_TO_READY HELLO_TO_READY" in seconds
//   cat CORE DATADIR PORT USER KEY FILE       `exec cat FILE` on the remote terminal, drained to the end;
//                                             prints "BYTES SECONDS" (core start to the final state)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
const std::string kSession = "55115511-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssh_reader: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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
    writerOut_ = std::make_unique<FdWriter>(in_);
    writer_ = std::make_unique<kv::ipc::Writer>(*writerOut_);
    buf_.resize(1 << 20);
  }
  ~Core() {
    ::close(in_);
    char sink[65536];
    while (::read(out_, sink, sizeof sink) > 0) {
    }
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }

  void request(const std::string& json) {
    if (!writer_->jsonText(json).ok()) die("send request");
  }
  void type(std::string_view bytes) {
    if (!writer_->bytes(kSession, bytes).ok()) die("send input");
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

  // Waits for the session's state `state`, counting terminal output meanwhile.
  void waitState(const std::string& state, uint64_t* terminalBytes = nullptr) {
    const std::string needle = "\"state\":\"" + state + "\"";
    for (;;) {
      auto [kind, payload] = next();
      if (kind == kv::ipc::kTerminal) {
        if (terminalBytes != nullptr) *terminalBytes += payload.size() - kv::ipc::kSessionIDLen;
      } else if (kind == kv::ipc::kControl) {
        if (payload.find("\"event\":\"error\"") != std::string_view::npos) die(std::string(payload));
        if (payload.find("\"event\":\"state\"") != std::string_view::npos) {
          if (payload.find(needle) != std::string_view::npos) return;
          if (payload.find("\"state\":\"failed\"") != std::string_view::npos) die(std::string(payload));
        }
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<FdWriter> writerOut_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

std::string openRequest(char** argv) {
  return R"({"version":1,"id":"o","op":"session.open","session":")" + kSession +
         R"(","profile":{"kind":"ssh","host":"127.0.0.1","port":)" + argv[4] + R"(,"user":")" + argv[5] +
         R"(","keyPath":")" + argv[6] + R"("},"cols":80,"rows":24})";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "connect" && argc == 7) || (mode == "cat" && argc == 8)) {
    const auto t0 = Clock::now();
    Core core(argv[2], argv[3]);
    const auto t1 = Clock::now();
    core.request(R"({"version":1,"id":"h","op":"hello"})");
    core.request(openRequest(argv));
    core.waitState("ready");
    if (mode == "connect") {
      std::printf("%.6f %.6f\n", seconds(t0, Clock::now()), seconds(t1, Clock::now()));
      return 0;
    }
    uint64_t bytes = 0;
    core.type(std::string("exec cat '") + argv[7] + "'\r");
    core.waitState("closed", &bytes);
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds(t0, Clock::now()));
    return 0;
  }
  std::fprintf(stderr, "usage: ssh_reader connect CORE DATADIR PORT USER KEY | cat CORE DATADIR PORT USER KEY FILE\n");
  return 2;
}
