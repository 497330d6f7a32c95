// telnetConn: the Connection of a Telnet session. Read runs the receive state machine on the host's
// reader task; its negotiation answers, Write and Resize all go through one write lock so each
// command or block of input stays whole on the wire.
#include "transport/telnet/telnet.h"

#include <chrono>
#include <mutex>

#include "transport/errors.h"
#include "transport/open.h"
#include "transport/telnet/protocol.h"

namespace kv::transport::telnet {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr int64_t kMaxSide = 65535;

class TelnetConnection final : public Connection, private Responder {
 public:
  TelnetConnection(std::shared_ptr<platform::TcpStream> stream, const Config& config)
      : stream_(std::move(stream)), enter_(enterSequence(config.telnetEnter)), neg_(config.cols, config.rows) {}

  ~TelnetConnection() override {
    if (ctx_) ctx_->removeHook(hook_);
    stream_->close();
  }

  // Closes the stream when `ctx` ends, for as long as the connection lives.
  void follow(const ContextPtr& ctx) {
    ctx_ = ctx;
    hook_ = ctx->afterCancel([weak = std::weak_ptr<platform::TcpStream>(stream_)] {
      if (auto s = weak.lock()) s->close();
    });
  }

  Status Close() override {
    stream_->close();
    return okStatus();
  }

  Result<std::shared_ptr<sftp::Client>> Files() override { return kNoSFTPChannel; }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    if (pending_) {
      Error err = std::move(*pending_);
      pending_.reset();
      return err;
    }
    for (;;) {
      auto n = stream_->read(buf);
      if (!n) return fromPlatformTcp(n.error());
      if (*n == 0) return kEOF;
      auto f = rx_.filter(buf.first(*n), *this);
      if (f.err) {
        if (f.kept == 0) return *f.err;
        pending_ = std::move(f.err);  // the bytes first, the error on the next call
        return f.kept;
      }
      if (f.kept > 0) return f.kept;
    }
  }

  Status Resize(int64_t cols, int64_t rows) override {
    if (cols < 1 || cols > kMaxSide || rows < 1 || rows > kMaxSide) return kTerminalSize;
    std::lock_guard lock(writeMu_);
    return sendLocked(neg_.resize(cols, rows));
  }

  Status Wait() override { return okStatus(); }

  Result<std::size_t> Write(std::span<const char> data) override {
    const std::string wire = encodeInput(data, enter_);
    std::lock_guard lock(writeMu_);
    KV_TRY(sendLocked(wire));
    return data.size();
  }

 private:
  Status negotiate(uint8_t command, uint8_t option) override {
    std::lock_guard lock(writeMu_);
    return sendLocked(neg_.negotiate(command, option));
  }

  Status reportType() override {
    std::lock_guard lock(writeMu_);
    return sendLocked(neg_.reportType());
  }

  // REQUIRES: writeMu_ held.
  Status sendLocked(const std::string& bytes) {
    if (bytes.empty()) return okStatus();
    if (auto st = stream_->write(bytes); !st.ok()) return fromPlatformTcp(st.error());
    return okStatus();
  }

  const std::shared_ptr<platform::TcpStream> stream_;
  const std::string enter_;

  // Receive state: the reader's alone.
  Receiver rx_;
  std::optional<Error> pending_;

  std::mutex writeMu_;  // serialises stream writes; guards neg_
  Negotiator neg_;

  ContextPtr ctx_;
  Context::HookId hook_ = 0;
};

}  // namespace

std::shared_ptr<Connection> newTelnetConnection(std::shared_ptr<platform::TcpStream> stream, const Config& config,
                                                const ContextPtr& ctx) {
  auto conn = std::make_shared<TelnetConnection>(std::move(stream), config);
  if (ctx) conn->follow(ctx);
  return conn;
}

Result<std::shared_ptr<Connection>> openTelnet(const ContextPtr& ctx, const Config& config) {
  auto dialed = platform::dialTCP(*ctx, config.host, config.port, kDialTimeout);
  if (!dialed) return fromPlatformTcp(dialed.error());
  auto conn = newTelnetConnection(std::shared_ptr<platform::TcpStream>(std::move(*dialed)), config, ctx);
  if (auto err = ctx->err()) return *err;  // the connection's destructor closes the stream
  return conn;
}

}  // namespace kv::transport::telnet
