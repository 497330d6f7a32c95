// Telnet output throughput: a telnet server's shell runs `exec cat FILE`, read until the end.
//   core CORE DATADIR PORT FILE   through kestrelvane-core: a "telnet" session, its terminal frames drained
//   raw PORT FILE                 a bare TCP reader on the same server: no Telnet processing at all
// Both print "BYTES SECONDS": the bytes delivered (data bytes for the core, wire bytes for raw) and the
// time from sending the command to the end of the output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
const std::string kSession = "7e1e7e1e-4567-49ab-8def-0123456789ab";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "telnet_reader: %s\n", what.c_str());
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
    Core core(argv[2], argv[3]);
    core.request(R"({"version":1,"id":"o","op":"session.open","session":")" + kSession +
                 R"(","profile":{"kind":"telnet","host":"127.0.0.1","port":)" + argv[4] + R"(},"cols":80,"rows":24})");
    core.waitState("ready");
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    core.type(std::string("exec cat '") + argv[5] + "'\r");
    core.waitState("closed", &bytes);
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
