// Cloud sessions: "s3.open" makes an S3 client under a session id, "s3.close" and "s3.cancel" end
// it or its operation, and the four operations run one at a time per cloud session as tasks that
// reply when they end. Uploads and downloads report "s3.progress" events.
#include <memory>

#include "host/app.h"
#include "ipc/frame.h"
#include "s3/client.h"

namespace kv::host {

// Keeps each S3 client in clouds_ under mu_ and lets it run one operation at a time. cloudRequest
// makes its decisions under the lock, stores the cancel function in stop as the busy mark, and
// leaves the operation to a spawned task, which goes through runCloud, clears stop and then
// replies. On "s3.close" the client is closed at once only if stop is empty; otherwise the task
// finds its entry gone from the map and closes the client itself. closeClouds empties the whole
// map, cancels what runs and closes the clients.
struct CloudSession {
  std::shared_ptr<s3::Client> client;
  bool allowUpload = false;
  CancelFunc stop;  // the running operation's cancel; empty when idle
};

namespace {

const Error kBadSessionID("identificador da sessão inválido");
const Error kSessionInUse("identificador da sessão já está em uso");
const Error kBusy("Já há uma operação S3 em andamento.");
const Error kUploadDisabled("O envio está desativado nesta sessão S3.");
const Error kBadOption("Opção S3 inválida.");
const Error kCancelledOrTimedOut("Operação S3 cancelada ou tempo esgotado.");

constexpr auto kListingTimeout = std::chrono::seconds(60);

json::Value pageValue(const s3::Page& page) {
  json::Array entries;
  entries.reserve(page.entries.size());
  for (const auto& e : page.entries) {
    entries.push_back(json::Object{{"kind", e.kind},
                                   {"name", e.name},
                                   {"key", e.key},
                                   {"region", e.region},
                                   {"size", static_cast<int64_t>(e.size)},
                                   {"modified", e.modified}});
  }
  return json::Object{{"entries", std::move(entries)}, {"next", page.next}, {"skipped", page.skipped}};
}

// The operation itself: its result members, or why it failed.
Result<json::Message> runCloud(Context& ctx, s3::Client& client, const Request& req, const files::Progress& progress) {
  KV_TRY(client.SetRegion(req.cloud.region));
  ContextPtr opCtx = ctx.shared_from_this();
  CancelFunc release = [] {};
  // Only listings get the 60 second limit; uploads and downloads run until they finish, fail or
  // are cancelled.
  if (req.op == "s3.buckets" || req.op == "s3.objects") {
    auto [c, r] = Context::withTimeout(opCtx, kListingTimeout);
    opCtx = std::move(c);
    release = std::move(r);
  }
  // Runs release when the function returns, after the done() check below has been evaluated, so
  // ending the timed context cannot make an ordinary failure look like a timeout.
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } guard{release};

  // A lambda, so that every return inside it still passes through the check after it.
  auto outcome = [&]() -> Result<json::Message> {
    const auto& c = req.cloud;
    if (req.op == "s3.upload" || req.op == "s3.download") {
      auto bytes = req.op == "s3.upload" ? client.Upload(*opCtx, c.bucket, c.key, req.localPath, progress)
                                         : client.Download(*opCtx, c.bucket, c.key, req.localPath, progress);
      if (!bytes) return bytes.error();
      return json::Message{{"size", static_cast<int64_t>(*bytes)}};
    }
    if (req.op == "s3.buckets" || req.op == "s3.objects") {
      auto page = req.op == "s3.buckets" ? client.ListBuckets(*opCtx, c.token)
                                         : client.ListObjects(*opCtx, c.bucket, c.key, c.token);
      if (!page) return page.error();
      return json::Message{{"page", pageValue(*page)}};
    }
    return kBadOption;
  }();
  // Once the context has ended, whatever error the client gave is replaced by this one. A success
  // that arrives together with the end stays a success.
  if (!outcome.ok() && opCtx->done()) return kCancelledOrTimedOut;
  return outcome;
}

}  // namespace

void App::cloudRequest(Request& req) {
  if (!ipc::validSessionID(req.session)) return fail(kBadSessionID, req);
  std::unique_lock lock(mu_);
  auto it = clouds_.find(req.session);

  if (req.op == "s3.open") {
    // The id must be free among the cloud sessions, the other sessions and the reopened ids alike.
    if (it != clouds_.end() || sessions_.count(req.session) > 0 || reopenedIds_.count(req.session) > 0) {
      lock.unlock();
      return fail(kSessionInUse, req);
    }
    const auto& c = req.cloud;
    auto client = s3::Client::New(c.region, c.accessKey, c.secretKey, c.sessionToken);
    if (!client) {
      lock.unlock();
      return fail(client.error(), req);
    }
    clouds_[req.session] = std::make_shared<CloudSession>(CloudSession{std::move(*client), c.allowUpload, {}});
    lock.unlock();
    return result(req);
  }
  if (it == clouds_.end()) {
    lock.unlock();
    return fail(kNoSession, req);
  }
  // This copy keeps the session alive after the map entry is erased.
  const std::shared_ptr<CloudSession> cloud = it->second;
  if (req.op == "s3.close") {
    clouds_.erase(it);
    // A running operation's task closes the client when it returns.
    CancelFunc stop = cloud->stop;
    lock.unlock();
    if (stop) {
      stop();
    } else {
      cloud->client->Close();
    }
    return result(req);
  }
  if (req.op == "s3.cancel") {
    // Copied under the lock because the task clears stop under it, and called after unlocking.
    // With nothing running the cancel still succeeds.
    CancelFunc stop = cloud->stop;
    lock.unlock();
    if (stop) stop();
    return result(req);
  }
  if (cloud->stop) {
    lock.unlock();
    return fail(kBusy, req);
  }
  if (req.op == "s3.upload" && !cloud->allowUpload) {
    lock.unlock();
    return fail(kUploadDisabled, req);
  }
  auto [ctx, cancel] = Context::withCancel(ctx_);
  // Set before the lock is released, so a second operation arriving at once finds the session
  // busy.
  cloud->stop = cancel;
  lock.unlock();

  files::Progress progress;
  if (req.op == "s3.upload" || req.op == "s3.download") {
    // Takes its own copy of the session id, since req is moved into the task below.
    progress = [this, session = req.session](std::int64_t done, std::int64_t total, std::string_view phase) {
      json::Message m;
      m["event"] = "s3.progress";
      m["session"] = session;
      m["bytes"] = done;
      m["total"] = total;
      m["phase"] = phase;
      (void)send(std::move(m));
    };
  }
  spawn([this, req = std::move(req), cloud, ctx = ctx, cancel = cancel, progress = std::move(progress)] {
    auto outcome = runCloud(*ctx, *cloud->client, req, progress);
    cancel();
    bool closed = false;
    {
      // Clearing stop and looking up the entry happen under one lock. An "s3.close" that came
      // earlier saw stop set and left the closing to this task; one that comes later sees it empty
      // and closes the client itself.
      std::lock_guard lock(mu_);
      cloud->stop = nullptr;
      auto now = clouds_.find(req.session);
      // Compares the pointer too, because the id may have been closed and opened again for another
      // client meanwhile.
      closed = now == clouds_.end() || now->second != cloud;
    }
    if (closed) cloud->client->Close();
    // The reply goes out after stop is cleared, so a next operation sent on receiving it is not
    // refused as busy.
    if (outcome.ok()) {
      result(std::move(*outcome), req);
    } else {
      fail(outcome.error(), req);
    }
  });
}

void App::closeClouds() {
  std::map<std::string, std::shared_ptr<CloudSession>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(clouds_);
    for (auto& [id, cloud] : all) {
      if (cloud->stop) cloud->stop();
    }
  }
  for (auto& [id, cloud] : all) cloud->client->Close();
}

}  // namespace kv::host
