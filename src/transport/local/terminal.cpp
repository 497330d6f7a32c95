// localConnection: a program in a pseudo terminal as a Connection. Besides the caller's reader and
// writer, a reaper thread waits for the program, ends its tree, closes the console and publishes
// the final status; a context hook stops the connection when the session's context ends.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "transport/errors.h"
#include "transport/local/local.h"
#include "transport/local/shell.h"

namespace kv::transport::local {

const Error kConsoleSize = Error::sentinel("dimensões inválidas para ConPTY");

namespace {

constexpr int64_t kMaxConsoleSide = 32767;

bool validConsoleSize(int64_t cols, int64_t rows) {
  return cols >= 1 && cols <= kMaxConsoleSide && rows >= 1 && rows <= kMaxConsoleSide;
}

// Shared by the connection, the reaper and (weakly) the context hook.
struct Terminal {
  explicit Terminal(std::unique_ptr<platform::PtyProcess> p) : pty(std::move(p)) {}

  // The part of Close that never blocks: also run by the context hook.
  void stop() {
    closed.store(true);
    pty->closeOutput();
    pty->killTree();
  }

  void reap() {
    auto code = pty->wait();
    {
      std::lock_guard lock(resizeMu);
      console = false;
    }
    pty->endConsole();
    Status status;
    if (!code.ok()) {
      status = code.error();
    } else if (*code != 0) {
      status = Error(fmt::format("terminal encerrado com código {}", *code));
    }
    {
      std::lock_guard lock(doneMu);
      waitErr = std::move(status);
      done = true;
    }
    doneCv.notify_all();
  }

  Status waitDone() {
    std::unique_lock lock(doneMu);
    doneCv.wait(lock, [this] { return done; });
    return waitErr;
  }

  const std::unique_ptr<platform::PtyProcess> pty;
  std::atomic<bool> closed{false};

  std::mutex resizeMu;  // orders Resize against the end of the console
  bool console = true;  // guarded by resizeMu

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu
  Status waitErr;     // guarded by doneMu; final once done
};

class LocalConnection final : public Connection {
 public:
  explicit LocalConnection(std::shared_ptr<Terminal> term) : term_(std::move(term)) {}

  ~LocalConnection() override {
    if (reaper_.joinable()) {
      (void)Close();
      reaper_.join();
    }
  }

  // Starts the reaper; it releases the context hook `watcher` when it is done.
  void startReaper(ContextPtr ctx, Context::HookId watcher) {
    reaper_ = std::thread([term = term_, ctx = std::move(ctx), watcher] {
      term->reap();
      ctx->removeHook(watcher);
    });
  }

  Status Close() override {
    term_->stop();
    (void)term_->waitDone();
    return okStatus();
  }

  Result<std::shared_ptr<sftp::Client>> Files() override { return kNoSFTPChannel; }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (term_->closed.load()) return kEOF;
    if (buf.empty()) return std::size_t{0};
    auto n = term_->pty->read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return kEOF;
    return *n;
  }

  Status Resize(int64_t cols, int64_t rows) override {
    if (!validConsoleSize(cols, rows)) return kConsoleSize;
    std::lock_guard lock(term_->resizeMu);
    if (!term_->console) return kClosedPipe;
    return term_->pty->resize(static_cast<int>(cols), static_cast<int>(rows));
  }

  Status Wait() override { return term_->waitDone(); }

  Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t total = 0;
    while (total < data.size()) {
      if (term_->closed.load()) return kClosedPipe;
      auto n = term_->pty->write(data.subspan(total));
      if (!n.ok()) return n.error().is(platform::kPtyClosed) ? kClosedPipe : n.error();
      total += *n;
    }
    return total;
  }

 private:
  const std::shared_ptr<Terminal> term_;
  std::thread reaper_;
};

}  // namespace

Result<std::shared_ptr<Connection>> startTerminal(const ContextPtr& ctx, const platform::PtyCommand& cmd,
                                                  const Config& config) {
  if (auto err = ctx->err()) return *err;
  KV_TRY(platform::checkPseudoConsoleSupport());
  if (!validConsoleSize(config.cols, config.rows)) return kConsoleSize;

  auto pty = platform::openPty(static_cast<int>(config.cols), static_cast<int>(config.rows));
  if (!pty.ok()) return Error::wrap("abrir ConPTY", pty.error());
  if (auto started = (*pty)->start(cmd); !started.ok()) return Error::wrap("iniciar terminal", started.error());

  auto term = std::make_shared<Terminal>(std::move(*pty));
  auto conn = std::make_shared<LocalConnection>(term);
  const Context::HookId watcher = ctx->afterCancel([weak = std::weak_ptr<Terminal>(term)] {
    if (auto t = weak.lock()) t->stop();
  });
  try {
    conn->startReaper(ctx, watcher);
  } catch (const std::system_error& e) {
    term->stop();
    term->reap();
    ctx->removeHook(watcher);
    return Error::wrap("iniciar terminal", Error(e.what()));
  }
  if (auto err = ctx->err()) {
    (void)conn->Close();
    return *err;
  }
  return std::shared_ptr<Connection>(std::move(conn));
}

Result<std::shared_ptr<Connection>> openLocal(const ContextPtr& ctx, const Config& config) {
  auto shell = shellCommand(config);
  if (!shell.ok()) return shell.error();
  platform::PtyCommand cmd;
  cmd.argv = std::move(shell->argv);
  cmd.directory = std::move(shell->directory);
  return startTerminal(ctx, cmd, config);
}

}  // namespace kv::transport::local
