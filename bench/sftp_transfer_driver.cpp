// Drives verified SFTP transfers through kestrelvane-core for bench/sftp_transfer.sh:
//   sftp_transfer_driver CORE DATADIR HOST PORT KEY LOCAL REMOTE LOCAL_COPY REPS
// opens an SFTP-only session to root@HOST:PORT with KEY (accepting the host key), then REPS
// times uploads LOCAL to REMOTE and downloads REMOTE to LOCAL_COPY (both new names each time).
// Prints per run "put|get COPY_SECONDS TOTAL_SECONDS": the copy phase runs from the first progress
// event to the "verify" event, the total from the first byte of the request to the reply. Ends
// with "rss KIB", the core's peak resident set.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ipc/frame.h"
#include "ipc/writer.h"
#include "json/json.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "5f7a0000-1111-4222-8333-444455556666";
const std::string kTransfer = "5f7a0000-1111-4222-8333-777788889999";

volatile pid_t gCore = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sftp_transfer_driver: %s\n", what.c_str());
  if (gCore > 0) ::kill(gCore, SIGKILL);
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

class FdReader final : public kv::ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  kv::Result<std::size_t> read(void* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("read failed");
    }
  }

 private:
  int fd_;
};

std::string member(const kv::json::Node& n, const std::string& key) {
  for (const auto& [k, v] : n.members) {
    if (k == key) return v.string;
  }
  return "";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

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
    gCore = pid_;
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    sink_ = std::make_unique<FdWriter>(in_);
    source_ = std::make_unique<FdReader>(out_);
    writer_ = std::make_unique<kv::ipc::Writer>(*sink_);
  }
  ~Core() {
    ::close(in_);
    while (true) {
      auto f = kv::ipc::read(*source_);
      if (!f) break;
    }
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  void request(const std::string& json) {
    if (!writer_->jsonText(json).ok()) die("send request");
  }

  // The next control message (with its raw text).
  std::pair<kv::json::Node, std::string> next() {
    for (;;) {
      auto f = kv::ipc::read(*source_);
      if (!f) die("core ended: " + f.error().text());
      if (f->kind != kv::ipc::kControl) continue;
      auto text = std::make_shared<std::string>(std::move(f->payload));
      auto n = kv::json::parse(*text);
      if (!n) die("bad JSON from the core");
      keep_ = text;  // the node's raw views point into it
      return {std::move(*n), *text};
    }
  }

  // The core's peak resident set in KiB.
  long peakRss() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<FdWriter> sink_;
  std::unique_ptr<FdReader> source_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::shared_ptr<std::string> keep_;
};

void openSession(Core& core, const std::string& host, const std::string& port, const std::string& key) {
  core.request(R"({"version":1,"id":"open","op":"session.open","session":")" + kSession +
               R"(","profile":{"kind":"sftp","host":)" + quoted(host) + R"(,"port":)" + port +
               R"(,"user":"root","keyPath":)" + quoted(key) + "}}");
  for (;;) {
    auto [m, text] = core.next();
    const std::string ev = member(m, "event");
    if (ev == "error") die(text);
    if (ev == "auth") {
      core.request(R"({"version":1,"id":"yes","op":"auth.respond","challengeID":")" + member(m, "challengeID") +
                   R"(","answer":"yes"})");
    } else if (ev == "state") {
      const std::string st = member(m, "state");
      if (st == "ready") return;
      if (st == "failed" || st == "closed") die(text);
    }
  }
}

struct Timing {
  double copy, total;
};

Timing transfer(Core& core, const std::string& op, const std::string& local, const std::string& remote, int n) {
  const std::string id = "t" + std::to_string(n);
  const auto t0 = Clock::now();
  core.request(R"({"version":1,"id":")" + id + R"(","op":")" + op + R"(","session":")" + kSession +
               R"(","transferID":")" + kTransfer + R"(","localPath":)" + quoted(local) + R"(,"remotePath":)" +
               quoted(remote) + R"(,"overwrite":false})");
  Clock::time_point first{}, verify{};
  for (;;) {
    auto [m, text] = core.next();
    const std::string ev = member(m, "event");
    if (ev == "files.progress") {
      if (first == Clock::time_point{}) first = Clock::now();
      if (member(m, "phase") == "verify") verify = Clock::now();
    } else if ((ev == "result" || ev == "error") && member(m, "id") == id) {
      if (ev == "error" || text.find("cancelled") != std::string::npos) die(text);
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
  Core core(argv[1], argv[2]);
  openSession(core, argv[3], argv[4], argv[5]);
  for (int i = 0; i < reps; ++i) {
    ::unlink(remote.c_str());
    const Timing put = transfer(core, "files.upload", local, remote, 2 * i);
    std::printf("put %.6f %.6f\n", put.copy, put.total);
    ::unlink(copy.c_str());
    const Timing get = transfer(core, "files.download", copy, remote, 2 * i + 1);
    std::printf("get %.6f %.6f\n", get.copy, get.total);
    std::fflush(stdout);
  }
  std::printf("rss %ld\n", core.peakRss());
  return 0;
}
