// serialConnection: an open port as a Connection, and the serial transport's open. The connection
// is finished exactly once — by Close, by the end of its context, or by the first transfer error —
// and that closes the port, which makes transfers in flight return at once.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "transport/errors.h"
#include "transport/open.h"
#include "transport/serial/serial.h"
#include "util/once.h"

namespace kv::transport::serial {

const Error kAdapterChanged = Error::sentinel("o adaptador USB mudou durante a conexão");

namespace {

constexpr int64_t kMaxSide = 65535;

// Folds A to Z and compares other bytes exactly, so "COM3" matches "com3" but accented letters
// must be identical.
bool sameName(std::string_view a, std::string_view b) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Shared by the connection and (weakly) its context hook.
struct Line {
  explicit Line(std::unique_ptr<platform::SerialPort> p) : port(std::move(p)) {}

  // Once: marks the line closing, records why (nullopt: a requested close), closes the port.
  void finish(const std::optional<Error>& why) {
    // The order matters: `closing` is set first so that transfer loops stop, and the reason is
    // stored before the port closes, so a read woken by the close already finds it in
    // finalError(). Later calls change nothing; the first reason stays.
    closeOnce.call([&] {
      closing.store(true);
      {
        std::lock_guard lock(mu);
        if (why) waitErr = *why;
      }
      // mu is not held here, so a transfer woken by the close can take it while close() is still
      // running.
      Status closed = port->close();
      {
        std::lock_guard lock(mu);
        closeErr = std::move(closed);
        done = true;
      }
      doneCv.notify_all();
    });
  }

  // Returns only after the port's close has returned; if the line is already done, the predicate
  // lets it through without sleeping.
  Status waitDone() {
    std::unique_lock lock(mu);
    doneCv.wait(lock, [this] { return done; });
    return waitErr;
  }

  // Does not wait for `done`: a failing Read needs the reason, not the end of the close.
  Status finalError() {
    std::lock_guard lock(mu);
    return waitErr;
  }

  const std::unique_ptr<platform::SerialPort> port;
  // Polled by Read and Write without taking mu.
  std::atomic<bool> closing{false};
  Once closeOnce;
  std::mutex mu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by mu
  Status waitErr;     // guarded by mu
  Status closeErr;    // guarded by mu; final once done
};

class SerialConnection final : public Connection {
 public:
  SerialConnection(ContextPtr ctx, std::shared_ptr<Line> line) : ctx_(std::move(ctx)), line_(std::move(line)) {
    // The hook holds the line weakly, so a long-lived context does not keep a dropped connection's
    // port alive. A hook already running owns the line through lock().
    hook_ = ctx_->afterCancel([weak = std::weak_ptr<Line>(line_)] {
      if (auto l = weak.lock()) l->finish(std::nullopt);
    });
  }

  ~SerialConnection() override {
    ctx_->removeHook(hook_);
    line_->finish(std::nullopt);
  }

  // Returns the stored result rather than that of this call, so a second Close reports the same
  // error without closing the port again.
  Status Close() override {
    line_->finish(std::nullopt);
    std::lock_guard lock(line_->mu);
    return line_->closeErr;
  }

  Result<std::shared_ptr<sftp::Client>> Files() override { return kNoSFTPChannel; }

  Result<std::size_t> Read(std::span<char> buf) override {
    // Must return here: in the loop below a count of 0 means an idle line, so an empty buffer
    // could keep it waiting until the close.
    if (buf.empty()) return std::size_t{0};
    while (!line_->closing.load()) {
      auto n = line_->port->read(buf);
      if (!n.ok()) {
        // If the line was already finished, this error is discarded and the first reason counts:
        // end of file after a requested close, or the error of a Write that failed earlier.
        line_->finish(n.error());
        Status why = line_->finalError();
        if (!why.ok()) return why.error();
        return kEOF;
      }
      if (*n > 0) return *n;
      // Nothing came during the idle wait: look at `closing` and wait again.
    }
    return kEOF;
  }

  Status Resize(int64_t cols, int64_t rows) override {
    if (cols < 1 || cols > kMaxSide || rows < 1 || rows > kMaxSide) return kTerminalSize;
    return okStatus();
  }

  Status Wait() override { return line_->waitDone(); }

  // Repeats partial writes until all the data is taken. On failure the count already sent is not
  // reported: 4 of 10 bytes followed by a 0 gives just kShortWrite.
  Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t total = 0;
    while (total < data.size()) {
      if (line_->closing.load()) return kClosedPipe;
      auto n = line_->port->write(data.subspan(total));
      if (!n.ok()) {
        // A port closed in the middle of a write gives the same error as the check of `closing`
        // above.
        const Error err = n.error().is(platform::kSerialClosed) ? kClosedPipe : n.error();
        line_->finish(err);
        return err;
      }
      // No progress ends the connection; going on would repeat the same write without limit.
      if (*n == 0) {
        line_->finish(kShortWrite);
        return kShortWrite;
      }
      total += *n;
    }
    return total;
  }

 private:
  const ContextPtr ctx_;
  const std::shared_ptr<Line> line_;
  Context::HookId hook_ = 0;
};

}  // namespace

std::shared_ptr<Connection> serialConnection(const ContextPtr& ctx, std::unique_ptr<platform::SerialPort> port) {
  return std::make_shared<SerialConnection>(ctx, std::make_shared<Line>(std::move(port)));
}

// The identity is looked up again once the port is open, which catches an adapter that moved since
// the caller's look-up. Settings are applied only after that check, and each failure after opening
// closes the port.
Result<std::unique_ptr<platform::SerialPort>> openSerialPort(const platform::SerialMode& mode, const Config& config,
                                                             platform::SerialEnumerator& ports) {
  auto port = platform::openSerialPort(config.serialDevice, mode, serialFlow(config.flowControl));
  if (!port.ok()) return port.error();
  if (!config.serialIdentity.empty()) {
    auto now = serialDevicePath(config.serialIdentity, ports);
    // A failed look-up counts as a change too.
    if (!now.ok() || !sameName(*now, config.serialDevice)) {
      (void)(*port)->close();
      return kAdapterChanged;
    }
  }
  if (auto st = (*port)->configure(); !st.ok()) {
    (void)(*port)->close();
    return st.error();
  }
  return std::move(*port);
}

// Settings are checked before the enumerator or the device is touched. With an identity, the path
// found replaces the configured name in the copy `c`, so later errors name the port really tried.
Result<std::shared_ptr<Connection>> openSerial(const ContextPtr& ctx, const Config& config,
                                               platform::SerialEnumerator& ports) {
  auto mode = serialMode(config);
  if (!mode.ok()) return mode.error();
  Config c = config;
  if (!c.serialIdentity.empty()) {
    auto path = serialDevicePath(c.serialIdentity, ports);
    if (!path.ok()) return path.error();
    c.serialDevice = std::move(*path);
  }
  if (auto err = ctx->err()) return *err;
  auto port = openSerialPort(*mode, c, ports);
  if (!port.ok()) return Error::wrap(fmt::format("falha na abertura de {}", c.serialDevice), port.error());
  auto conn = serialConnection(ctx, std::move(*port));
  // The context may have ended while the port was opening; the caller then gets its error, not a
  // connection that is already finished.
  if (auto err = ctx->err()) {
    (void)conn->Close();
    return *err;
  }
  return conn;
}

Result<std::shared_ptr<Connection>> openSerial(const ContextPtr& ctx, const Config& config) {
  return openSerial(ctx, config, platform::systemSerialEnumerator());
}

}  // namespace kv::transport::serial
