// The core with pipes for the benchmarks: a reader thread, or the caller, cuts frames from its output.
#include "frame_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ipc/frame.h"

namespace kvbench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "frame_client: %s\n", what.c_str());
  std::exit(1);
}

class FdWriter final : public kv::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Returns the count of a short write as it is; only a call interrupted by a signal is repeated
  // here.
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
      // End of file comes back as a successful read of 0 bytes, not as an error.
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("read from the core failed");
    }
  }

 private:
  int fd_;
};

// The signal handler has no object to work from, so the pid lives here. -1 means no core yet, and
// the handler must not pass that to kill(), where -1 addresses every process we may signal.
volatile pid_t gCore = -1;

void stopCoreAndExit(int sig) {
  const pid_t core = gCore;
  if (core > 0) {
    ::kill(core, SIGTERM);
    int st = 0;
    bool reaped = false;
    // With WNOHANG, waitpid returns 0 while the core still runs, so this polls up to 200 times, 10
    // ms apart, which is 2 s before SIGKILL.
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

std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  // kNoLimit has to become "no deadline" before the addition: milliseconds::max() would overflow
  // the clock's finer ticks.
  if (timeout == kNoLimit) return std::nullopt;
  return Clock::now() + timeout;
}

void waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass so that interruptions do not lengthen the wait. Rounding up turns
    // 0.4 ms left into 1 rather than 0, which would give up early; the clamp below keeps a passed
    // deadline from becoming a negative timeout, which poll takes as endless.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return;
    if (r == 0) die("no message from the core in time");
    if (errno != EINTR) die("poll on the core's output failed");
  }
}

Message parsed(std::string payload) {
  Message m;
  // The text goes to its final place on the heap before parsing, because the node points into it.
  // Moving or copying the Message then leaves those pointers valid.
  auto text = std::make_shared<std::string>(std::move(payload));
  auto node = kv::json::parse(*text);
  if (!node) die("bad JSON from the core: " + *text);
  m.node = std::move(*node);
  m.text = std::move(text);
  return m;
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
    // A backslash goes before each quote and backslash, so a"b becomes "a\"b"; other bytes pass
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

FrameClient::FrameClient(const std::string& program, const std::string& dataDir, Reading reading) : reading_(reading) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // A benchmark killed hard must not leave the core behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would not come any more; a
    // changed parent pid shows that case.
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
  // The writer works through *sink_, so sink_ must outlive it; the declaration order in the class
  // sees to that.
  writer_ = std::make_unique<kv::ipc::Writer>(*sink_);
  if (reading_ == Reading::kThread) {
    // Started last, since readLoop uses out_ at once. The mutex, queue and condition variable are
    // already constructed when this body runs.
    reader_ = std::thread([this] { readLoop(); });
  } else {
    buf_.resize(1 << 20);
  }
}

void FrameClient::stopCoreOnSignals() {
  gCore = pid_;
  struct sigaction sa{};
  sa.sa_handler = stopCoreAndExit;
  sigemptyset(&sa.sa_mask);
  // Blocks all three signals while the handler runs, so a second Ctrl-C cannot interrupt the
  // reaping and start it again.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// The order matters: closing the input tells the core to stop, reading its output to the end keeps
// it from blocking on a full pipe, and only then can waitpid be sure not to wait on a stuck
// writer.
FrameClient::~FrameClient() {
  ::close(in_);
  if (reader_.joinable()) {
    reader_.join();
  } else {
    for (;;) {
      const ssize_t n = ::read(out_, buf_.data(), buf_.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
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
      // The end is final: the thread leaves, and ended_ wakes a caller in nextBy that would
      // otherwise wait for a message that cannot come.
      ended_ = true;
      endReason_ = f.error().text();
      cv_.notify_all();
      return;
    }
    if (f->kind == kv::ipc::kTerminal) {
      terminalBytes_.fetch_add(f->payload.size() - kv::ipc::kSessionIDLen, std::memory_order_relaxed);
      continue;
    }
    if (f->kind != kv::ipc::kControl) continue;
    // Parsed before taking the lock, so a large message does not hold up a caller taking others
    // from the queue.
    Message m = parsed(std::move(f->payload));
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }
}

void FrameClient::send(const std::string& json) {
  if (!writer_->jsonText(json).ok()) die("sending a request to the core failed");
}

void FrameClient::sendTerminal(const std::string& session, std::string_view bytes) {
  if (!writer_->bytes(session, bytes).ok()) die("sending terminal input to the core failed");
}

Message FrameClient::next(std::chrono::milliseconds timeout) { return nextBy(deadlineAfter(timeout)); }

Message FrameClient::nextBy(Deadline deadline) {
  if (reading_ == Reading::kDirect) {
    for (;;) {
      const FrameView f = cut(deadline);
      if (f.kind == kv::ipc::kTerminal) {
        terminalBytes_.fetch_add(f.payload.size() - kv::ipc::kSessionIDLen, std::memory_order_relaxed);
      } else if (f.kind == kv::ipc::kControl) {
        // Copied because the view points into buf_, which the next cut() may shift or overwrite,
        // while the Message must last.
        return parsed(std::string(f.payload));
      }
    }
  }
  std::unique_lock lock(mu_);
  const auto ready = [&] { return !queue_.empty() || ended_; };
  if (!deadline) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock, *deadline, ready)) {
    die("no message from the core in time");
  }
  // The queue is looked at before the end, so messages that arrived before the core stopped are
  // still handed out.
  if (queue_.empty()) die("core ended: " + endReason_);
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

FrameView FrameClient::frame() {
  if (reading_ != Reading::kDirect) die("frame() needs the direct reading mode");
  return cut(std::nullopt);
}

// A frame is a 4-byte big-endian length, a kind byte and the payload; the length counts kind and
// payload. Bytes 00 00 00 06 therefore mean a 5-byte payload, and pos_ moves on by 10.
FrameView FrameClient::cut(Deadline deadline) {
  for (;;) {
    const std::size_t avail = end_ - pos_;
    if (avail >= 5) {
      // Goes through unsigned char because a plain char of 0x80 or more could be negative and
      // would set all the higher bits of the length.
      auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(buf_[pos_ + i])); };
      const std::size_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      if (len == 0 || len > kv::ipc::kMaxControlPayload + 1) die("bad frame from the core");
      if (avail >= 4 + len) {
        const auto kind = static_cast<uint8_t>(buf_[pos_ + 4]);
        const std::string_view payload(buf_.data() + pos_ + 5, len - 1);
        pos_ += 4 + len;
        return {kind, payload};
      }
      // Without this a frame larger than the buffer would fill it, and a read with no room left
      // returns 0, which looks like the core's end.
      if (4 + len > buf_.size()) buf_.resize(4 + len);
    }
    // Moves the partial frame to the front so that the read below always has room behind it. This
    // is what invalidates payload views handed out earlier.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, avail);
      end_ = avail;
      pos_ = 0;
    }
    if (deadline) waitReadable(out_, *deadline);
    const ssize_t n = ::read(out_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("core ended");
    end_ += static_cast<std::size_t>(n);
  }
}

void FrameClient::answerAuth(const Message& m) {
  // Numbered ids ("auth-1", "auth-2") let call() tell replies to these answers from the one it
  // waits for.
  const std::string id = "auth-" + std::to_string(++authCount_);
  send(R"({"version":1,"id":")" + id + R"(","op":"auth.respond","challengeID":)" + quoted(m.member("challengeID")) +
       R"(,"answer":"yes"})");
}

Message FrameClient::call(const std::string& id, const std::string& json, std::chrono::milliseconds timeout) {
  send(json);
  const Deadline deadline = deadlineAfter(timeout);
  for (;;) {
    // Checked here as well because nextBy returns messages already at hand without looking at the
    // clock; a steady stream of unrelated ones would otherwise keep this loop going past the
    // deadline.
    if (deadline && Clock::now() >= *deadline) die("no reply to " + id + " in time");
    Message m = nextBy(deadline);
    if (m.isEvent("auth")) {
      answerAuth(m);
    } else if ((m.isEvent("result") || m.isEvent("error")) && m.member("id") == id) {
      return m;
    }
  }
}

void FrameClient::waitState(const std::string& session, const std::string& state, std::chrono::milliseconds timeout) {
  const Deadline deadline = deadlineAfter(timeout);
  for (;;) {
    Message m = nextBy(deadline);
    if (m.isEvent("auth")) {
      if (m.member("kind") != "hostkey") die("unexpected question: " + *m.text);
      answerAuth(m);
    } else if (m.isEvent("error")) {
      // Any error ends the wait, whichever request it belongs to.
      die("error from the core: " + *m.text);
    } else if (m.isEvent("state") && m.member("session") == session) {
      const std::string st = m.member("state");
      // Compared before the failure states, so that waiting for "closed" succeeds instead of
      // dying.
      if (st == state) return;
      if (st == "failed" || st == "closed") die("session: " + *m.text);
    }
  }
}

// `profile` is inserted verbatim and must already be valid JSON, whereas `session` is quoted here.
void FrameClient::open(const std::string& session, const std::string& profile, bool withSize) {
  send(R"({"version":1,"id":"open","op":"session.open","session":)" + quoted(session) + R"(,"profile":)" + profile +
       (withSize ? R"(,"cols":80,"rows":24})" : "}"));
  waitState(session, "ready", std::chrono::seconds(60));
}

void FrameClient::openSsh(const std::string& session, int port, const std::string& user, const std::string& keyPath) {
  open(session, R"({"kind":"ssh","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"user":)" + quoted(user) +
                    R"(,"keyPath":)" + quoted(keyPath) + "}");
}

namespace {

// `name` includes the colon. strtol skips the blanks after it and stops at the unit, so "VmHWM:
// 5120 kB" gives 5120.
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
    // Kept apart from `ec` so that a descriptor closed since it was listed shows as "?" and does
    // not end the walk.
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
  // An error midway also gives -1, not a partial count.
  return ec ? -1 : n;
}

}  // namespace kvbench
