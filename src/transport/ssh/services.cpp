// The remote monitor and the diagnostics of the SSH terminal connection: each runs its script in a
// task of the connection's own, so the caller can give up at its time limit while the remote
// command is still being stopped.
#include <openssl/crypto.h>

#include <chrono>
#include <system_error>

#include "transport/ssh/connection.h"
#include "transport/ssh/diagnostic.h"
#include "transport/ssh/remote_command.h"
#include "util/queue.h"

namespace kv::transport::ssh {
namespace {

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<MonitorSample> collect(Route& route, Context& ctx, const Metrics& metrics) {
  if (route.closing.load() || ctx.done()) return kCanceled;
  MonitorOutput out;
  const RemoteRun run = runRemote(route, ctx, "/bin/sh -s", monitorScript(metrics), out);
  if (!run.opened) return kMonitorChannel;
  if (out.overflow()) return kMonitorOverflow;
  if (!run.ok()) return kMonitorUnsupported;
  return parseMonitorSample(out.bytes(), metrics, nowMillis());
}

// Empty when the check gave nothing usable.
DiagnosticResult check(Route& route, Context& ctx, const std::string& script, const std::string& target) {
  if (route.closing.load() || ctx.done()) return {};
  MonitorOutput out(kDiagnosticOutputLimit);
  const RemoteRun run = runRemote(route, ctx, script, target + "\n", out);
  if (!run.opened || out.overflow()) return {};
  DiagnosticResult r;
  r.output = cleanDiagnostic(out.bytes());
  r.success = run.ok() && !r.output.empty();
  return r;
}

// The caller's context as a shared one, so the task may keep it after the caller has returned.
ContextPtr shared(Context& ctx) { return ctx.shared_from_this(); }

}  // namespace

bool SSHConnection::spawnTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) return false;
  tasks_.add(1);
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      OPENSSL_thread_stop();  // as the host's tasks do: this detached thread may outlive the wait
      tasks_.done();
    }).detach();
  } catch (const std::system_error&) {
    tasks_.done();
    return false;
  }
  return true;
}

Result<MonitorSample> SSHConnection::Sample(Context& ctx, const Metrics& metrics) {
  if (!anyMetric(metrics)) return kSelectMetric;
  if (!monitorMu.try_acquire()) return kMonitorBusy;
  auto box = std::make_shared<BoundedQueue<Result<MonitorSample>>>(1);
  const bool started = spawnTask([this, route = route_, ctx = shared(ctx), metrics, box] {
    auto r = collect(*route, *ctx, metrics);
    monitorMu.release();
    (void)box->tryPush(std::move(r));
  });
  if (!started) {
    monitorMu.release();
    return kCanceled;
  }
  auto r = box->pop(ctx);
  if (!r || ctx.done()) return ctx.err().value_or(kCanceled);
  return std::move(*r);
}

Result<DiagnosticResult> SSHConnection::Diagnose(Context& ctx, const std::string& kind, const std::string& target) {
  auto script = diagnosticScript(kind, target);
  if (!script || ctx.done()) return kDiagnosticUnavailable;
  if (!diagnosticMu.try_acquire()) return kDiagnosticUnavailable;
  auto box = std::make_shared<BoundedQueue<DiagnosticResult>>(1);
  const bool started = spawnTask([this, route = route_, ctx = shared(ctx), script = std::move(*script), target, box] {
    auto r = check(*route, *ctx, script, target);
    diagnosticMu.release();
    (void)box->tryPush(std::move(r));
  });
  if (!started) {
    diagnosticMu.release();
    return kDiagnosticUnavailable;
  }
  auto r = box->pop(ctx);
  if (!r || ctx.done()) return ctx.err().value_or(kCanceled);
  if (r->output.empty()) return kDiagnosticUnavailable;
  return std::move(*r);
}

}  // namespace kv::transport::ssh
