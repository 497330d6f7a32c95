/*
 * Starts a child process with its three standard streams on pipes and exchanges length-prefixed
 * frames with it. Writers build a frame and push it through writeRaw; readers go from drainInto to
 * readFrame, which cuts frames from outBuf_, then to readMessage and next, which parse and select.
 * Messages that a caller did not ask for stay in `events`, so a later next, reply or progressOf
 * can still find them. The exit status is kept in status_ once wait has reaped the child, and the
 * destructor relies on it.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace kv::e2e {

std::string corePath() { return KV_CORE_PATH; }

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so the template must be a writable string and
  // holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whole 8-byte words come first, then one generator draw per leftover byte. For n = 13, one draw
// fills bytes 0 to 7 and five more fill bytes 8 to 12.
std::string bytesOf(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (std::size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::optional<Message> parseMessage(const std::string& payload) {
  Message m;
  m.text = payload;
  auto node = json::parse(m.text);
  if (!node || node->type != json::Node::Type::kObject) return std::nullopt;
  m.node = std::move(*node);
  return m;
}

// The scan does not stop at a match, so a repeated key yields its last value: {"a":1,"a":2} gives
// the node for 2. The pointer refers into this message's node and lasts no longer than it.
const json::Node* Message::get(const std::string& key) const {
  const json::Node* found = nullptr;
  for (const auto& [k, v] : node.members) {
    if (k == key) found = &v;
  }
  return found;
}
bool Message::has(const std::string& key) const { return get(key) != nullptr; }
std::string Message::str(const std::string& key) const {
  const auto* n = get(key);
  return n && n->type == json::Node::Type::kString ? n->string : "";
}
long long Message::num(const std::string& key) const {
  const auto* n = get(key);
  return n && n->type == json::Node::Type::kNumber ? std::stoll(n->string) : 0;
}
bool Message::boolean(const std::string& key) const {
  const auto* n = get(key);
  return n && n->type == json::Node::Type::kBool && n->boolean;
}

Core::Core(CoreOptions opts) {
  if (!opts.noDataDir) {
    tmp_.emplace();
    dataDir_ = tmp_->path() + "/data";
    bool given = false;
    // A prefix match, so both "--data-dir" and "--data-dir=/x" count as given.
    for (const auto& a : opts.args) given = given || a.rfind("--data-dir", 0) == 0;
    if (!given) {
      // Both inserts go to the front, so the value is inserted before its flag to end up as
      // "--data-dir", then the path.
      opts.args.insert(opts.args.begin(), dataDir_);
      opts.args.insert(opts.args.begin(), "--data-dir");
    }
  }
  // Close-on-exec keeps these ends out of the started program; dup2 clears the flag on descriptors
  // 0, 1 and 2. A stray copy of a write end would keep the reader from ever seeing end of file.
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The wrapper's words come first, so with a wrapper the program executed, and the process pid_
  // names, is the wrapper, with the core's path and arguments following.
  std::vector<std::string> argv = opts.wrapper;
  argv.push_back(corePath());
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Inherited variables that opts.env sets are dropped here and appended below, so each of those
    // names occurs once. A name in both env and unsetEnv ends up set.
    bool drop = opts.env.count(name) > 0;
    for (const auto& u : opts.unsetEnv) drop = drop || u == name;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  // These arrays point into argv and env, which must not change before the exec. They are built
  // before the fork so that the child has nothing left to allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(cargv[0][0] == '/' ? cargv[0] : cargv[0], cargv.data(), cenv.data());
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Core::~Core() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // no signal is sent. tmp_ is destroyed after this body, when the child is gone.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Core::writeRaw(const std::string& bytes) {
  if (in_ < 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe may take only part of a large write, so the loop continues from `done`. With SIGPIPE
  // ignored, a closed reader shows up as a failed write instead of ending the test process.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Core::sendFrame(uint8_t kind, const std::string& payload) {
  std::string f(5, '\0');
  // The big-endian length counts the kind byte but not itself: the payload "{}" gives 00 00 00 03,
  // the kind, then two bytes.
  uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  f[0] = static_cast<char>(len >> 24);
  f[1] = static_cast<char>(len >> 16);
  f[2] = static_cast<char>(len >> 8);
  f[3] = static_cast<char>(len);
  f[4] = static_cast<char>(kind);
  return writeRaw(f + payload);
}

bool Core::request(const std::string& id, const std::string& op, const std::string& extra) {
  return sendJSON("{\"version\":1,\"id\":\"" + id + "\",\"op\":\"" + op + "\"" + extra + "}");
}

// Reads until nothing is waiting, which relies on the descriptor being non-blocking. Only a read
// of 0 sets `eof`; an error such as EAGAIN just ends the round.
static void drainInto(int fd, std::string& buf, bool* eof) {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n > 0) {
      buf.append(tmp, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 && eof) *eof = true;
    return;
  }
}

std::optional<ipc::Frame> Core::readFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is tried before the end-of-output and time checks, so complete frames already
    // received are still returned after the core exits, and a zero timeout returns buffered frames
    // only.
    if (outBuf_.size() >= 5) {
      auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(outBuf_[i])); };
      uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      // For a length of 3 the whole frame is 7 bytes: 4 of length, 1 of kind and 2 of payload.
      if (len >= 1 && outBuf_.size() >= 4 + static_cast<std::size_t>(len)) {
        ipc::Frame f;
        f.kind = static_cast<uint8_t>(outBuf_[4]);
        f.payload = outBuf_.substr(5, len - 1);
        outBuf_.erase(0, 4 + static_cast<std::size_t>(len));
        return f;
      }
    }
    if (outEOF_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    drainInto(out_, outBuf_, &outEOF_);
    // Standard error is emptied too, since a full pipe there would block the core before it could
    // answer.
    drainInto(err_, errBuf_, nullptr);
  }
}

std::optional<Message> Core::readMessage(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all frames skipped here, so a stream of terminal output cannot extend
    // the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = readFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    if (f->kind != ipc::kControl) {
      otherFrames.push_back(std::move(*f));
      continue;
    }
    auto m = parseMessage(f->payload);
    if (!m) ADD_FAILURE() << "core sent a control frame that is no JSON object: " << f->payload;
    return m;
  }
}

std::optional<Message> Core::next(const std::function<bool(const Message&)>& want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (want(*it)) {
        Message m = std::move(*it);
        events.erase(it);
        return m;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = readMessage(left);
    if (!m) return std::nullopt;
    // The new message is queued first and judged by the next scan, which keeps `events` in arrival
    // order and leaves unwanted messages for later calls.
    events.push_back(std::move(*m));
  }
}

std::optional<Message> Core::nextEvent(const std::string& session, const std::string& event,
                                       std::chrono::milliseconds timeout) {
  return next([&](const Message& m) { return m.str("event") == event && m.str("session") == session; }, timeout);
}

std::optional<Message> Core::reply(const std::string& id, std::chrono::milliseconds timeout) {
  return next(
      [&](const Message& m) {
        const std::string ev = m.str("event");
        return (ev == "result" || ev == "error") && m.str("id") == id;
      },
      timeout);
}

bool Core::collectOutput(const std::string& session, std::string& seen,
                         const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    // Short reads let the deadline be checked again; no frame within 100 ms is not a failure.
    auto f = readFrame(100ms);
    if (!f) continue;
    if (f->kind == ipc::kTerminal) {
      // A terminal payload begins with the 36-character session id, followed by the output bytes.
      // Frames that readMessage has already moved to `otherFrames` are not looked at here.
      if (f->payload.substr(0, 36) == session) seen += f->payload.substr(36);
    } else if (f->kind == ipc::kControl) {
      if (auto m = parseMessage(f->payload)) events.push_back(std::move(*m));
    }
  }
  return done(seen);
}

bool Core::waitForOutput(const std::string& session, const std::string& needle, std::string& seen,
                         std::chrono::milliseconds timeout) {
  return collectOutput(
      session, seen, [&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

std::vector<Message> Core::progressOf(const std::string& transferID) {
  std::vector<Message> out;
  for (auto it = events.begin(); it != events.end();) {
    if (it->str("event") == "files.progress" && it->str("transferID") == transferID) {
      out.push_back(std::move(*it));
      it = events.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Core::closeInput() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes later writeRaw calls return false and keeps the destructor from closing the
  // descriptor twice.
  in_ = -1;
}

void Core::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Makes readFrame stop once the frames already in outBuf_ are used up.
  outEOF_ = true;
}

std::size_t Core::unreadOutput() const {
  int n = 0;
  // Counts what is still in the kernel's pipe; bytes already moved to outBuf_ are not included.
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

int Core::wait(std::chrono::milliseconds timeout, bool drainOutput) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once status_ is set, later calls return the same result without another waitpid, which would
  // fail on a reaped child.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // A core blocked on a full output pipe could not exit, so its output is moved to outBuf_,
    // where readFrame still finds it.
    if (drainOutput) drainInto(out_, outBuf_, &outEOF_);
    drainInto(err_, errBuf_, nullptr);
    ::usleep(5000);
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -2;
}

std::string Core::stderrText() {
  bool eof = false;
  drainInto(err_, errBuf_, &eof);
  // After the exit, read to the end (bounded: a leftover child could hold the pipe open).
  for (int i = 0; status_ && !eof && i < 50; ++i) {
    // Each round waits at most 10 ms, so the 50 rounds add about half a second at worst.
    pollfd p{err_, POLLIN, 0};
    ::poll(&p, 1, 10);
    drainInto(err_, errBuf_, &eof);
  }
  return errBuf_;
}

}  // namespace kv::e2e
