// monitor.sample / monitor.cancel and diagnostic.run / diagnostic.cancel: one bounded, cancellable
// collection and one check at a time per session, each in a host task. The session's mutex guards
// only the running id and its cancel; the connection's own locks are taken inside Sample and
// Diagnose, never under it.
#include "host/monitor.h"

#include <chrono>

#include "host/app.h"
#include "host/session.h"
#include "ipc/frame.h"

namespace kv::host {
namespace {

using namespace std::chrono_literals;

const Error kBadMonitorID("identificador de coleta inválido");
const Error kMonitorNeedsSSH("o monitoramento requer uma sessão SSH");
const Error kMonitorRunning("já existe uma coleta em andamento nesta sessão");
const Error kMonitorTimedOut("o servidor excedeu o tempo de coleta (6 s)");
const Error kMonitorCancelled("coleta cancelada");
const Error kDiagnosticUnavailable("Diagnóstico SSH indisponível.");
const Error kDiagnosticTimedOut("O diagnóstico SSH excedeu 10 segundos.");

constexpr auto kMonitorLimit = 6s;
constexpr auto kDiagnosticLimit = 10s;

}  // namespace

json::Value monitorSampleValue(const transport::MonitorSample& s) {
  json::Object o{{"system", s.system}, {"sampledAt", s.sampledAt}};
  if (s.uptimeSeconds) o.emplace_back("uptimeSeconds", *s.uptimeSeconds);
  if (s.cpuPercent) o.emplace_back("cpuPercent", *s.cpuPercent);
  if (s.cpuTicks) o.emplace_back("cpuTicks", json::Object{{"total", s.cpuTicks->total}, {"idle", s.cpuTicks->idle}});
  if (s.loadAverage) o.emplace_back("loadAverage", *s.loadAverage);
  if (s.memory) {
    o.emplace_back("memory", json::Object{{"total", s.memory->total}, {"available", s.memory->available}});
  }
  if (!s.disks.empty()) {
    json::Array disks;
    for (const auto& d : s.disks) {
      disks.emplace_back(
          json::Object{{"mount", d.mount}, {"used", d.used}, {"available", d.available}, {"percent", d.percent}});
    }
    o.emplace_back("disks", std::move(disks));
  }
  if (!s.interfaces.empty()) {
    json::Array ifaces;
    for (const auto& i : s.interfaces) {
      ifaces.emplace_back(json::Object{{"name", i.name}, {"received", i.received}, {"sent", i.sent}});
    }
    o.emplace_back("interfaces", std::move(ifaces));
  }
  if (s.tcp) o.emplace_back("tcp", *s.tcp);
  if (s.openFiles) o.emplace_back("openFiles", *s.openFiles);
  return o;
}

void App::handleMonitor(Request& req) {
  if (!ipc::validSessionID(req.monitorID)) return fail(kBadMonitorID, req);
  auto r = ready(req);
  if (!r) return fail(r.error(), req);
  auto* monitor = transport::capability<transport::RemoteMonitor>(*r->conn);
  if (monitor == nullptr) return fail(kMonitorNeedsSSH, req);
  const std::shared_ptr<Session> s = r->session;

  if (req.op == "monitor.cancel") {
    CancelFunc cancel;
    {
      std::lock_guard lock(s->mu);
      if (s->monitorCancel && s->monitorID == req.monitorID) cancel = s->monitorCancel;
    }
    if (cancel) cancel();
    return result(req);
  }

  ContextPtr ctx;
  CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    if (s->monitorCancel) return fail(kMonitorRunning, req);
    std::tie(ctx, cancel) = Context::withTimeout(s->opCtx, kMonitorLimit);
    s->monitorID = req.monitorID;
    s->monitorCancel = cancel;
  }
  spawn([this, s, conn = r->conn, monitor, ctx, cancel, req = std::move(req)] {
    auto sample = monitor->Sample(*ctx, req.metrics);
    cancel();
    {
      std::lock_guard lock(s->mu);
      s->monitorID.clear();
      s->monitorCancel = nullptr;
    }
    if (sample) {
      json::Message m;
      m["sample"] = monitorSampleValue(*sample);
      return result(std::move(m), req);
    }
    if (sample.error().is(kDeadlineExceeded)) return fail(kMonitorTimedOut, req);
    if (sample.error().is(kCanceled)) return fail(kMonitorCancelled, req);
    fail(sample.error(), req);
  });
}

void App::handleDiagnostic(Request& req) {
  if (!ipc::validSessionID(req.diagnosticID)) return fail(kDiagnosticUnavailable, req);
  auto r = ready(req);
  if (!r) return fail(kDiagnosticUnavailable, req);
  auto* runner = transport::capability<transport::DiagnosticRunner>(*r->conn);
  if (runner == nullptr || r->session->profile.kind != "ssh") return fail(kDiagnosticUnavailable, req);
  const std::shared_ptr<Session> s = r->session;

  if (req.op == "diagnostic.cancel") {
    CancelFunc cancel;
    {
      std::lock_guard lock(s->mu);
      if (s->diagnosticCancel && s->diagnosticID == req.diagnosticID) cancel = s->diagnosticCancel;
    }
    if (cancel) cancel();
    return result(req);
  }

  ContextPtr ctx;
  CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    if (s->diagnosticCancel) return fail(kDiagnosticUnavailable, req);
    std::tie(ctx, cancel) = Context::withTimeout(s->opCtx, kDiagnosticLimit);
    s->diagnosticID = req.diagnosticID;
    s->diagnosticCancel = cancel;
  }
  spawn([this, s, conn = r->conn, runner, ctx, cancel, req = std::move(req)] {
    auto checked = runner->Diagnose(*ctx, req.diagnostic, req.target);
    {
      std::lock_guard lock(s->mu);
      s->diagnosticID.clear();
      s->diagnosticCancel = nullptr;
    }
    const std::optional<Error> ended = ctx->err();
    if (ended && ended->is(kDeadlineExceeded)) {
      fail(kDiagnosticTimedOut, req);
    } else if (ended || !checked) {
      fail(kDiagnosticUnavailable, req);
    } else {
      json::Message m;
      m["diagnostic"] = json::Object{{"output", checked->output}, {"success", checked->success}};
      result(std::move(m), req);
    }
    cancel();
  });
}

}  // namespace kv::host
