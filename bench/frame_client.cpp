// The core with pipes for the benchmarks: one reader thread cuts frames from its output.
#include "frame_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipc/frame.h"

namespace kvbench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "frame_client: %s\n", what.c_str());
  std::exit(1);
}

class FdWriter final : public kv::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  kv::Result<std::size_t> write(const void* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::write(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("write to the core failed");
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
      if (errno != EINTR) return kv::Error("read from the core failed");
    }
  }

 private:
  int fd_;
};

volatile pid_t gCore = -1;

void stopCoreAndExit(int sig) {
  const pid_t core = gCore;
  if (core > 0) {
    ::kill(core, SIGTERM);
    int st = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
      reaped = ::waitpid(core, &st, WNOHANG) == core;
      if (!reaped) {
        const timespec tick{0, 10'000'000};
        ::nanosleep(&tick, nullptr);
      }
    }
    if (!reaped) {
      ::kill(core, SIGKILL);
      ::waitpid(core, &st, 0);
    }
  }
  ::_exit(128 + sig);
}

}  // namespace

std::string Message::member(const std::string& key) const {
  for (const auto& [k, v] : node.members) {
    if (k == key && v.type == kv::json::Node::Type::kString) return v.string;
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

FrameClient::FrameClient(const std::string& program, const std::string& dataDir) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // A benchmark killed hard must not leave the core behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close_range(3, ~0U, 0);  // nothing of ours (or of our parent shell) leaks into the core
    ::execl(program.c_str(), program.c_str(), "--data-dir", dataDir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  sink_ = std::make_unique<FdWriter>(in_);
  writer_ = std::make_unique<kv::ipc::Writer>(*sink_);
  reader_ = std::thread([this] { readLoop(); });
}

void FrameClient::stopCoreOnSignals() {
  gCore = pid_;
  struct sigaction sa{};
  sa.sa_handler = stopCoreAndExit;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

FrameClient::~FrameClient() {
  ::close(in_);
  reader_.join();
  int st = 0;
  ::waitpid(pid_, &st, 0);
  ::close(out_);
}

void FrameClient::readLoop() {
  FdReader source(out_);
  for (;;) {
    auto f = kv::ipc::read(source);
    if (!f) {
      std::lock_guard lock(mu_);
      ended_ = true;
      endReason_ = f.error().text();
      cv_.notify_all();
      return;
    }
    if (f->kind == kv::ipc::kTerminal) {
      std::lock_guard lock(mu_);
      terminalBytes_ += f->payload.size() - kv::ipc::kSessionIDLen;
      continue;
    }
    if (f->kind != kv::ipc::kControl) continue;
    Message m;
    auto text = std::make_shared<std::string>(std::move(f->payload));
    auto node = kv::json::parse(*text);
    if (!node) die("bad JSON from the core: " + *text);
    m.node = std::move(*node);
    m.text = std::move(text);
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }
}

void FrameClient::send(const std::string& json) {
  if (!writer_->jsonText(json).ok()) die("sending a request to the core failed");
}

Message FrameClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; })) die("no message from the core in time");
  if (queue_.empty()) die("core ended: " + endReason_);
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void FrameClient::answerAuth(const Message& m) {
  const std::string id = "auth-" + std::to_string(++authCount_);
  send(R"({"version":1,"id":")" + id + R"(","op":"auth.respond","challengeID":)" + quoted(m.member("challengeID")) +
       R"(,"answer":"yes"})");
}

Message FrameClient::call(const std::string& id, const std::string& json, std::chrono::milliseconds timeout) {
  send(json);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) die("no reply to " + id + " in time");
    Message m = next(left);
    if (m.isEvent("auth")) {
      answerAuth(m);
    } else if ((m.isEvent("result") || m.isEvent("error")) && m.member("id") == id) {
      return m;
    }
  }
}

void FrameClient::openSsh(const std::string& session, int port, const std::string& user, const std::string& keyPath) {
  send(R"({"version":1,"id":"open","op":"session.open","session":)" + quoted(session) +
       R"(,"profile":{"kind":"ssh","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"user":)" + quoted(user) +
       R"(,"keyPath":)" + quoted(keyPath) + R"(},"cols":80,"rows":24})");
  for (;;) {
    Message m = next();
    if (m.isEvent("auth")) {
      if (m.member("kind") != "hostkey") die("unexpected question: " + *m.text);
      answerAuth(m);
    } else if (m.isEvent("error") && m.member("id") == "open") {
      die("session.open: " + *m.text);
    } else if (m.isEvent("state") && m.member("session") == session) {
      const std::string st = m.member("state");
      if (st == "ready") return;
      if (st == "failed" || st == "closed") die("session: " + *m.text);
    }
  }
}

namespace {

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long FrameClient::peakRssKiB() const { return statusField(pid_, "VmHWM:"); }

long FrameClient::threads() const { return statusField(pid_, "Threads:"); }

std::vector<std::string> FrameClient::fdTargets() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    out.push_back(it->path().filename().string() + " -> " + (lec ? std::string("?") : target.string()));
  }
  return out;
}

long FrameClient::openFds() const {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

uint64_t FrameClient::terminalBytes() const {
  std::lock_guard lock(mu_);
  return terminalBytes_;
}

}  // namespace kvbench
