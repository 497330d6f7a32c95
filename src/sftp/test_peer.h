// Test helpers: a Stream over file descriptors, the real sftp-server as a child process on pipes
// (run as "nobody" when the tests run as root, so permissions apply), a temporary directory the
// server may use, and a scripted server for replies no real server sends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client.h"
#include "sftp/stream.h"
#include "sftp/wire.h"
#include "util/fdwait.h"

namespace kv::sftp::testing {

// Writes to a pipe whose reader died must fail, not kill the test binary.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A Stream over one descriptor to read and one to write (the same one for a socket).
class FdStream final : public Stream {
 public:
  FdStream(UniqueFd in, UniqueFd out) : in_(std::move(in)), out_(std::move(out)) {
    setNonBlocking(in_.get());
    if (out_.valid()) setNonBlocking(out_.get());
  }
  explicit FdStream(UniqueFd both) : FdStream(std::move(both), UniqueFd()) {}

  Result<std::size_t> read(void* buf, std::size_t n) override {
    for (;;) {
      if (closed_) return std::size_t{0};
      auto ready = waitFd(in_.get(), false, &waker_, nullptr, -1);
      if (!ready) return ready.error();
      if (*ready == Ready::kWoken) return std::size_t{0};
      const ssize_t got = ::read(in_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return std::size_t{0};
      return Error(std::string("read: ") + std::strerror(errno));
    }
  }

  Result<std::size_t> write(const void* buf, std::size_t n) override {
    const int fd = out_.valid() ? out_.get() : in_.get();
    for (;;) {
      if (closed_) return Error("stream closed");
      auto ready = waitFd(fd, true, &waker_, nullptr, -1);
      if (!ready) return ready.error();
      if (*ready == Ready::kWoken) return Error("stream closed");
      if (*ready == Ready::kError) return Error("write: peer gone");
      const ssize_t put = out_.valid() ? ::write(fd, buf, n) : ::send(fd, buf, n, MSG_NOSIGNAL);
      if (put >= 0) return static_cast<std::size_t>(put);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
  }

  void close() override {
    closed_ = true;
    waker_.wake();
  }

  int readFd() const { return in_.get(); }

  // Ends a socket in both directions: the peer reads end of stream.
  void hangUp() { ::shutdown(in_.get(), SHUT_RDWR); }

 private:
  UniqueFd in_, out_;
  Waker waker_;
  std::atomic<bool> closed_{false};
};

// The uid/gid the server runs as: ours, or nobody's when we are root.
struct ServerUser {
  uid_t uid;
  gid_t gid;
  bool dropped;
};

inline ServerUser serverUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid(), false};
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {0, 0, false};
  return {pw->pw_uid, pw->pw_gid, true};
}

// True when permission bits bind the server (it does not run as root).
inline bool permissionsApply() { return serverUser().uid != 0; }

// A fresh directory, owned by the server's user, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-sftp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl).string();
    chownToServer(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore search and write permission so the removal can descend everywhere.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  static void chownToServer(const std::string& p) {
    const ServerUser u = serverUser();
    if (u.dropped && ::lchown(p.c_str(), u.uid, u.gid) != 0) throw std::runtime_error("chown failed");
  }

 private:
  std::string path_;
};

inline void writeLocalFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
  TempDir::chownToServer(path);
}

inline std::string readLocalFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// /usr/lib/openssh/sftp-server on pipes, started in `dir`. Killed (if still running) and reaped
// on destruction.
class ServerProcess {
 public:
  static constexpr const char* kBinary = "/usr/lib/openssh/sftp-server";

  explicit ServerProcess(const std::string& dir, std::vector<std::string> extraArgs = {}) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"sftp-server", "-d", dir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const ServerUser user = serverUser();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      if (user.dropped && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
        ::_exit(126);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }
  ~ServerProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    kill();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The client's end of the pipes (once).
  std::unique_ptr<Stream> stream() {
    auto s = std::make_unique<FdStream>(UniqueFd(fromChild_), UniqueFd(toChild_));
    fromChild_ = toChild_ = -1;
    return s;
  }

  // Freezes the server: requests queue up in the pipe unanswered.
  void stop() {
    ::kill(pid_, SIGSTOP);
    int st = 0;
    ::waitpid(pid_, &st, WUNTRACED);
  }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // The number of descriptors the server has open.
  std::size_t openFds() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// A client of its own over a fresh sftp-server in a temporary directory, for each test.
class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(dir_.path());
    auto c = Client::start(server_->stream());
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) client_->close();
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<Client> client_;
  ContextPtr ctx_ = Context::background();
};

// A server that answers as a test scripts it, over a socket pair. The handler sees each request
// (type, id, and the payload after the id) and replies through send()/sendRaw(); a handler that
// returns false ends the server's side of the stream. `idle` (if any) runs whenever every request
// the client has sent so far has been handled, so a server may hold replies back until then.
class ScriptedServer {
 public:
  using Handler = std::function<bool(ScriptedServer&, std::uint8_t type, std::uint32_t id, wire::Reader& payload)>;
  using Idle = std::function<void(ScriptedServer&)>;

  // `version` is the whole first packet the server sends (see versionPacket()); none: the server
  // hangs up after INIT.
  ScriptedServer(std::vector<std::uint8_t> version, Handler handler, Idle idle = {})
      : handler_(std::move(handler)), idle_(std::move(idle)) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    client_ = sv[0];
    server_ = std::make_unique<FdStream>(UniqueFd(sv[1]));
    thread_ = std::thread([this, version = std::move(version)] { run(version); });
  }
  ~ScriptedServer() {
    server_->close();
    thread_.join();
    if (client_ >= 0) ::close(client_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::unique_ptr<Stream> stream() {
    auto s = std::make_unique<FdStream>(UniqueFd(client_));
    client_ = -1;
    return s;
  }

  static std::vector<std::uint8_t> versionPacket(std::uint32_t version,
                                                 const std::vector<std::pair<std::string, std::string>>& ext) {
    wire::Packet p(wire::kVersion, false);
    p.u32(version);
    for (const auto& [name, data] : ext) p.str(name).str(data);
    const auto b = std::move(p).finish();
    return {b.begin(), b.end()};
  }

  void sendRaw(const std::vector<std::uint8_t>& bytes) { (void)writeAll(*server_, bytes.data(), bytes.size()); }
  void send(wire::Packet&& p, std::uint32_t id) {
    p.setId(id);
    const auto b = std::move(p).finish();
    sendRaw({b.begin(), b.end()});
  }
  void sendStatus(std::uint32_t id, std::uint32_t code, std::string_view message) {
    wire::Packet p(wire::kStatus);
    p.u32(code).str(message).str("");
    send(std::move(p), id);
  }

 private:
  void run(const std::vector<std::uint8_t>& version) {
    std::vector<std::uint8_t> in;
    bool greeted = false;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = server_->read(buf.data(), buf.size());
      if (!n || *n == 0) return;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      std::size_t at = 0;
      while (in.size() - at >= 4) {
        const std::size_t len = std::size_t{in[at]} << 24 | std::size_t{in[at + 1]} << 16 | std::size_t{in[at + 2]} << 8 | in[at + 3];
        if (in.size() - at - 4 < len) break;
        wire::Reader r{std::span<const std::uint8_t>(in).subspan(at + 4, len)};
        at += 4 + len;
        const std::uint8_t type = r.u8();
        if (!greeted) {
          greeted = true;
          if (version.empty()) {
            server_->hangUp();
            return;
          }
          sendRaw(version);
          continue;
        }
        const std::uint32_t id = r.u32();
        if (!handler_(*this, type, id, r)) {
          server_->hangUp();
          return;
        }
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
      pollfd p{server_->readFd(), POLLIN, 0};
      if (idle_ && in.empty() && ::poll(&p, 1, 0) == 0) idle_(*this);
    }
  }

  Handler handler_;
  Idle idle_;
  int client_ = -1;
  std::unique_ptr<FdStream> server_;
  std::thread thread_;
};

}  // namespace kv::sftp::testing
