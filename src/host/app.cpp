/*
 * Answers the front end's requests: handle checks the contract, then the policy, then finds the op
 * in a table and runs its handler on the calling thread or as a counted task. Replies leave
 * through result and fail, which both end in send, where a broken output cancels the host's
 * context. shutdown cancels that context before it waits for the tasks, so a task has to end once
 * its context does.
 */
#include "host/app.h"

#include <openssl/crypto.h>

#include <cstring>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/session.h"

namespace kv::host {

namespace {
const Error kContractError("versão do contrato ou identificação de solicitação inválida");
const Error kBlocked("Recurso bloqueado pela política do administrador.");
const Error kNotImplemented("operação não implementada");
}  // namespace

void giveMemoryBack() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

// The writer and the store are only referenced, so both must outlive the App. The context is a
// child of the parent's: cancel_ ends the host's work and leaves the parent running.
App::App(const ContextPtr& parent, ipc::Writer& writer, store::Store* store, policy::Policy policy)
    : policy_(std::move(policy)), writer_(writer), store_(store) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Cancels without waiting for tasks, which hold a bare pointer to the App; shutdown must have
// returned before this runs if any were spawned.
App::~App() { cancel_(); }

Status App::send(json::Message message) {
  message["version"] = 1;
  auto st = writer_.json(json::Value(std::move(message)));
  if (!st.ok() && !st.error().is(ipc::kResponseTooLarge)) cancel_();
  return st;
}

void App::result(json::Message message, const Request& req) {
  message["id"] = req.id;
  message["event"] = "result";
  if (!req.session.empty()) message["session"] = req.session;
  auto st = send(std::move(message));
  // The error reply carries little more than the id and a short text, so it can fit where the
  // result did not. After any other failure send has already cancelled the host, and no second
  // write is tried.
  if (!st.ok() && st.error().is(ipc::kResponseTooLarge)) fail(st.error(), req);
}

void App::fail(const Error& err, const Request& req) {
  json::Message message;
  message["id"] = req.id;
  message["event"] = "error";
  message["message"] = err.text();
  if (!req.session.empty()) message["session"] = req.session;
  (void)send(std::move(message));
}

void App::spawn(std::function<void()> fn) {
  // Counted before the thread exists; counting inside it would let shutdown's wait see zero and
  // return just before the task starts.
  wg_.add(1);
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // the task's captures die before the wait group lets shutdown go on
    // OpenSSL frees a thread's own state (its random generators) only as the thread ends, and a
    // detached task may still be ending when the process exits: free it before letting go.
    OPENSSL_thread_stop();
    // The last use of the App here: once the count drops, shutdown may return and the App may be
    // destroyed.
    wg_.done();
  }).detach();
}

// The whole op table: every op is known by its exact name; those not built yet answer
// "operação não implementada".
const App::Op App::kOps[] = {
    {"hello", &App::hello, false},
    {"profiles.list", &App::listProfiles, false},
    {"profiles.save", &App::saveProfile, false},
    {"profiles.delete", &App::deleteProfile, false},
    {"profiles.import", &App::importProfiles, false},
    {"workspace.get", &App::getWorkspace, false},
    {"workspace.save", &App::saveWorkspace, false},
    {"session.open", &App::openSession, false},
    {"desktop.open", &App::openSession, false},
    {"session.close", &App::closeSession, false},
    {"terminal.resize", &App::resizeTerminal, false},
    {"auth.respond", &App::answer, false},
    {"serial.list", &App::listSerialPorts, true},
    {"tunnel.start", &App::startTunnel, true},
    {"tunnel.stop", &App::stopTunnel, true},
    {"monitor.sample", &App::handleMonitor, false},
    {"monitor.cancel", &App::handleMonitor, false},
    {"diagnostic.run", &App::handleDiagnostic, false},
    {"diagnostic.cancel", &App::handleDiagnostic, false},
    {"files.list", &App::handleFiles, true},
    {"files.mkdir", &App::handleFiles, true},
    {"files.rename", &App::handleFiles, true},
    {"files.remove", &App::handleFiles, true},
    {"files.chmod", &App::handleFiles, true},
    {"files.edit.list", &App::handleFiles, true},
    {"files.edit.open", &App::handleFiles, true},
    {"files.edit.save", &App::handleFiles, true},
    {"files.edit.draft", &App::handleFiles, true},
    {"files.edit.resume", &App::handleFiles, true},
    {"files.upload", &App::startTransfer, false},
    {"files.download", &App::startTransfer, false},
    {"files.cancel", &App::cancelTransfer, false},
    {"files.discard", &App::discardDownload, false},
    {"files.preview", &App::compareFiles, false},
    {"files.compare.list", &App::compareFiles, false},
    {"files.compare.hash", &App::compareFiles, false},
    {"files.compare.cancel", &App::compareFiles, false},
    {"desktop.clipboard.read", &App::clipboardOp, false},
    {"desktop.clipboard.write", &App::clipboardOp, false},
    {"s3.open", &App::cloudRequest, false},
    {"s3.close", &App::cloudRequest, false},
    {"s3.cancel", &App::cloudRequest, false},
    {"s3.buckets", &App::cloudRequest, false},
    {"s3.objects", &App::cloudRequest, false},
    {"s3.upload", &App::cloudRequest, false},
    {"s3.download", &App::cloudRequest, false},
};

const App::Op* App::findOp(const std::string& name) {
  for (const auto& op : kOps) {
    if (name == op.name) return &op;
  }
  return nullptr;
}

// A request with version 2 or an empty id gets the contract error before the policy or the table
// is consulted.
void App::handle(Request req) {
  if (req.version != 1 || req.id.empty()) return fail(kContractError, req);
  if (denied(req)) return fail(kBlocked, req);
  const Op* op = findOp(req.op);
  if (op == nullptr || op->handler == nullptr) return fail(kNotImplemented, req);
  if (op->task) {
    // The task finds the session as it was when the request came, not as a later close left it.
    if (!req.session.empty()) {
      auto s = findSession(req.session);
      // Set even when the lookup fails, which keeps "looked up and not found" apart from "not
      // looked up".
      req.sessionResolved = true;
      if (s) req.handledSession = std::move(*s);
    }
    // The request moves into the task because req dies when handle returns.
    spawn([this, handler = op->handler, r = std::move(req)]() mutable { (this->*handler)(r); });
  } else {
    (this->*(op->handler))(req);
  }
}

void App::shutdown() {
  cancel_();
  closeClouds();
  std::vector<std::shared_ptr<Session>> open;
  {
    // Copying the pointers lets stop run with mu_ free and keeps each session alive even if it
    // leaves the map meanwhile.
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) open.push_back(s);
  }
  for (const auto& s : open) s->stop();
  // Waiting before the cancel and the stops could block forever on a task that has no reason to
  // end.
  wg_.wait();
  // Comes last, when no counted task is left that could still be using a download.
  closeRetainedDownloads();
}

}  // namespace kv::host
