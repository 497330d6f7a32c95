// Test fixture for the remote-file operations: the real sftp-server on pipes (as "nobody" when the
// tests run as root) behind a small proxy that sees every request before the server does and may
// answer one itself, which makes a server that claims a success it did not carry out, or that
// changes a file at a chosen moment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "sftp/test_peer.h"

namespace kv::files::testing {

using sftp::testing::FdStream;
using sftp::testing::permissionsApply;
using sftp::testing::readLocalFile;
using sftp::testing::ServerProcess;
using sftp::testing::TempDir;
using sftp::testing::writeLocalFile;

// A request as the proxy saw it: its type, id and first string (path, handle or extension name).
struct SeenRequest {
  std::uint8_t type;
  std::uint32_t id;
  std::string arg;
};

// Returns the reply to send instead of forwarding the request, or nullopt to forward it.
using Hook = std::function<std::optional<std::vector<std::uint8_t>>(const SeenRequest&)>;

inline std::vector<std::uint8_t> statusReply(std::uint32_t id, std::uint32_t code = 0, std::string_view msg = "") {
  sftp::wire::Packet p(sftp::wire::kStatus);
  p.u32(code).str(msg).str("");
  p.setId(id);
  const auto b = std::move(p).finish();
  return {b.begin(), b.end()};
}

inline std::vector<std::uint8_t> nameReply(std::uint32_t id, std::string_view filename) {
  sftp::wire::Packet p(sftp::wire::kName);
  p.u32(1).str(filename).str(filename).attrs({});
  p.setId(id);
  const auto b = std::move(p).finish();
  return {b.begin(), b.end()};
}

class InterceptedServer {
 public:
  explicit InterceptedServer(const std::string& dir) : server_(dir) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    clientEnd_ = sv[0];
    proxyEnd_ = std::make_unique<FdStream>(UniqueFd(sv[1]));
    upstream_ = server_.stream();
    up_ = std::thread([this] { pumpRequests(); });
    down_ = std::thread([this] { pumpReplies(); });
  }
  ~InterceptedServer() {
    proxyEnd_->close();
    upstream_->close();
    up_.join();
    down_.join();
    if (clientEnd_ >= 0) ::close(clientEnd_);
  }
  InterceptedServer(const InterceptedServer&) = delete;
  InterceptedServer& operator=(const InterceptedServer&) = delete;

  std::unique_ptr<sftp::Stream> stream() {
    auto s = std::make_unique<FdStream>(UniqueFd(clientEnd_));
    clientEnd_ = -1;
    return s;
  }

  void setHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }

  // The descriptors the server process has open (files and directories it holds among them).
  std::size_t serverFds() const { return server_.openFds(); }

  // How many requests of `type` the server (or the hook) has seen.
  int seen(std::uint8_t type) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : seen_) n += r.type == type;
    return n;
  }

 private:
  // Splits a byte stream into whole packets (length field included) and hands each to `each`;
  // returns at the end of the stream or when `each` returns false.
  static void packets(sftp::Stream& in, const std::function<bool(std::vector<std::uint8_t>)>& each) {
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      auto n = in.read(chunk.data(), chunk.size());
      if (!n || *n == 0) return;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      std::size_t at = 0;
      while (buf.size() - at >= 4) {
        const std::size_t len =
            std::size_t{buf[at]} << 24 | std::size_t{buf[at + 1]} << 16 | std::size_t{buf[at + 2]} << 8 | buf[at + 3];
        if (buf.size() - at - 4 < len) break;
        std::vector<std::uint8_t> packet(buf.begin() + static_cast<std::ptrdiff_t>(at),
                                         buf.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
        if (!each(std::move(packet))) return;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  void toClient(const std::vector<std::uint8_t>& packet) {
    std::lock_guard lock(writeMu_);
    (void)writeAll(*proxyEnd_, packet.data(), packet.size());
  }

  void pumpRequests() {
    bool greeted = false;
    packets(*proxyEnd_, [this, &greeted](std::vector<std::uint8_t> packet) {
      if (greeted && packet.size() >= 9) {
        sftp::wire::Reader r{std::span<const std::uint8_t>(packet).subspan(4)};
        SeenRequest req{r.u8(), r.u32(), ""};
        auto first = r.str();
        if (r.ok()) req.arg = std::move(first);
        std::optional<std::vector<std::uint8_t>> reply;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          if (hook_) reply = hook_(req);
        }
        if (reply) {
          toClient(*reply);
          return true;
        }
      }
      greeted = true;
      return writeAll(*upstream_, packet.data(), packet.size()).ok();
    });
    upstream_->close();
  }

  void pumpReplies() {
    packets(*upstream_, [this](std::vector<std::uint8_t> packet) {
      toClient(packet);
      return true;
    });
    proxyEnd_->close();
  }

  ServerProcess server_;
  int clientEnd_ = -1;
  std::unique_ptr<FdStream> proxyEnd_;
  std::unique_ptr<sftp::Stream> upstream_;
  std::mutex mu_;  // hook_, seen_
  Hook hook_;
  std::vector<SeenRequest> seen_;
  std::mutex writeMu_;  // whole packets to the client
  std::thread up_, down_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InterceptedServer>(dir_.path());
    auto c = sftp::Client::start(server_->stream());
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
    idleFds_ = server_->serverFds();
  }
  void TearDown() override {
    if (client_) client_->close();
    client_.reset();
    server_.reset();
  }

  std::string at(std::string_view name) const { return dir_ / name; }

  // Waits (bounded) until the server holds no more descriptors than right after the handshake,
  // so every handle it gave out has been closed.
  bool handlesClosed() {
    for (int i = 0; i < 1000; ++i) {
      if (server_->serverFds() <= idleFds_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void mkdirLocal(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(at(name).c_str(), mode), 0) << name;
    ::chmod(at(name).c_str(), mode);
    TempDir::chownToServer(at(name));
  }
  void symlinkLocal(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
    TempDir::chownToServer(at(name));
  }
  void fifoLocal(const std::string& name) {
    ASSERT_EQ(::mkfifo(at(name).c_str(), 0644), 0) << name;
    TempDir::chownToServer(at(name));
  }
  bool existsLocal(const std::string& name) const {
    struct stat st {};
    return ::lstat(at(name).c_str(), &st) == 0;
  }
  mode_t localMode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(name).c_str(), &st), 0) << name;
    return st.st_mode;
  }

  TempDir dir_;
  std::unique_ptr<InterceptedServer> server_;
  std::shared_ptr<sftp::Client> client_;
  std::size_t idleFds_ = 0;
  ContextPtr ctx_ = Context::background();
};

}  // namespace kv::files::testing
