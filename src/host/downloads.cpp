// Retained resumable downloads: who may continue one (the same server by its verified host keys,
// the same profile, the owner's session named, the same paths), "files.discard", the ending of a
// resumable transfer (kept with "paused" after a stop that left bytes, dropped otherwise), and
// closing them all at shutdown, which makes their nameless partial files vanish.
#include "host/downloads.h"

#include "host/app.h"

namespace kv::host {

namespace {

// The same server reached the same way: the profile's identity, target, login and route.
bool sameRoute(const store::Profile& a, const store::Profile& b) {
  if (a.id != b.id || a.kind != b.kind || a.host != b.host || a.port != b.port || a.user != b.user ||
      a.keyPath != b.keyPath || a.jumpHosts.size() != b.jumpHosts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.jumpHosts.size(); ++i) {
    const auto& x = a.jumpHosts[i];
    const auto& y = b.jumpHosts[i];
    if (x.host != y.host || x.user != y.user || x.port != y.port || x.keyPath != y.keyPath) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<RetainedDownload> App::claimDownload(const std::string& keys, const Request& req,
                                                     const store::Profile& profile) {
  if (keys.empty()) return nullptr;
  auto it = downloads_.find(req.resumeID);
  if (req.resumeID == req.transferID) {
    if (it != downloads_.end() || req.session != req.resumeSession) return nullptr;
    auto d = std::make_shared<RetainedDownload>();
    d->profile = profile;
    d->keys = keys;
    d->owner = req.session;
    d->local = req.localPath;
    d->remote = req.remotePath;
    d->running = req.transferID;
    downloads_.emplace(req.resumeID, d);
    return d;
  }
  if (it == downloads_.end()) return nullptr;
  const auto& d = it->second;
  if (!d->running.empty() || d->discard || d->keys != keys || d->owner != req.resumeSession ||
      d->local != req.localPath || d->remote != req.remotePath || !sameRoute(d->profile, profile)) {
    return nullptr;
  }
  d->running = req.transferID;
  d->paused = false;
  return d;
}

void App::endResumable(const Request& req, const std::shared_ptr<RetainedDownload>& d, const Status& st) {
  std::optional<json::Message> kept;
  {
    std::lock_guard lock(mu_);
    transfers_.erase(req.transferID);
    if (!st.ok() && d->data->copied() >= 1 && !d->discard && !st.error().is(files::kTransferChanged) &&
        !st.error().is(files::kCannotResume)) {
      d->running.clear();
      json::Message m;
      m["paused"] = true;
      m["bytes"] = d->data->copied();
      m["total"] = d->data->total();
      m["resumeID"] = req.resumeID;
      m["requested"] = d->paused;
      kept = std::move(m);
    } else {
      auto it = downloads_.find(req.resumeID);
      if (it != downloads_.end() && it->second == d) downloads_.erase(it);
    }
  }
  if (kept) return result(std::move(*kept), req);
  d->data->Close();
  if (st.ok()) return result(req);
  if (st.error().is(kCanceled)) {
    json::Message m;
    m["cancelled"] = true;
    return result(std::move(m), req);
  }
  fail(st.error().is(files::kTransferChanged) ? files::kTransferChanged : files::kCannotResume, req);
}

void App::discardDownload(Request& req) {
  bool found = false;
  CancelFunc cancel;
  std::shared_ptr<RetainedDownload> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = downloads_.find(req.resumeID);
    if (it != downloads_.end() && it->second->owner == req.session) {
      found = true;
      auto d = it->second;
      d->discard = true;
      if (d->running.empty()) {
        downloads_.erase(it);
        dropped = std::move(d);
      } else if (auto t = transfers_.find(d->running); t != transfers_.end()) {
        // The running task drops it when its work stops.
        cancel = t->second.cancel;
      }
    }
  }
  if (!found) return fail(files::kCannotResume, req);
  if (cancel) cancel();
  if (dropped) dropped->data->Close();
  result(req);
}

void App::closeRetainedDownloads() {
  std::map<std::string, std::shared_ptr<RetainedDownload>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(downloads_);
  }
  for (auto& [id, d] : all) d->data->Close();
}

}  // namespace kv::host
