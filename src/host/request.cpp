// Decoding of control messages into Request with the protocol's lenient member rules.
#include "host/request.h"

#include "json/bind.h"
#include "json/json.h"
#include "store/profile_json.h"

namespace kv::host {
namespace {

using json::Binder;

const Binder<CloudRequest>& cloudBinder() {
  static const Binder<CloudRequest> b = [] {
    Binder<CloudRequest> x;
    x.field("region", &CloudRequest::region)
        .field("accessKey", &CloudRequest::accessKey)
        .field("secretKey", &CloudRequest::secretKey)
        .field("sessionToken", &CloudRequest::sessionToken)
        .field("allowUpload", &CloudRequest::allowUpload)
        .field("bucket", &CloudRequest::bucket)
        .field("key", &CloudRequest::key)
        .field("token", &CloudRequest::token);
    return x;
  }();
  return b;
}

const Binder<transport::Metrics>& metricsBinder() {
  using M = transport::Metrics;
  static const Binder<M> b = [] {
    Binder<M> x;
    x.field("uptime", &M::uptime)
        .field("cpu", &M::cpu)
        .field("memory", &M::memory)
        .field("disk", &M::disk)
        .field("allMounts", &M::allMounts)
        .field("network", &M::network)
        .field("tcp", &M::tcp)
        .field("openFiles", &M::openFiles);
    return x;
  }();
  return b;
}

const Binder<Request>& requestBinder() {
  using R = Request;
  static const Binder<R> b = [] {
    Binder<R> x;
    x.field("vncTLS", &R::vncTLS)
        .field("desktopClipboard", &R::desktopClipboard)
        .field("rdpResolution", &R::rdpResolution)
        .record("s3", &R::cloud, cloudBinder())
        .field("sshSession", &R::sshSession)
        .field("allowNone", &R::allowNone)
        .field("allowWSL", &R::allowWSL)
        .field("allowPlaintext", &R::allowPlaintext)
        .raw("settings", &R::settings)
        .field("keepAliveSeconds", &R::keepAliveSeconds)
        .field("identityFiles",
               [](json::Node& n, R& r) -> Status {
                 r.identityFiles.clear();
                 if (n.type == json::Node::Type::kNull) return {};
                 if (n.type != json::Node::Type::kArray) return Error("expected a list");
                 for (auto& item : n.items) {
                   std::string path;
                   KV_TRY(json::readString(item, path));
                   r.identityFiles.push_back(std::move(path));
                 }
                 return {};
               })
        .field("version", &R::version)
        .field("id", &R::id)
        .field("op", &R::op)
        .field("session", &R::session)
        .record("profile", &R::profile, store::profileBinder())
        .list("profiles", &R::profiles, &R::profilesSet, store::profileBinder())
        .field("offset", &R::offset)
        .field("limit", &R::limit)
        .field("profileID", &R::profileID)
        .field("cols", &R::cols)
        .field("rows", &R::rows)
        .field("challengeID", &R::challengeID)
        .field("answer", &R::answer)
        .field("cancelled", &R::cancelled)
        .field("path", &R::path)
        .field("localPath", &R::localPath)
        .field("remotePath", &R::remotePath)
        .field("newPath", &R::newPath)
        .field("mode", &R::mode)
        .field("overwrite", &R::overwrite)
        .field("transferID", &R::transferID)
        .field("resumeID", &R::resumeID)
        .field("resumeSession", &R::resumeSession)
        .field("pause", &R::pause)
        .field("editID", &R::editID)
        .field("text", &R::text)
        .field("bind", &R::bind)
        .field("target", &R::target)
        .field("direction", &R::direction)
        .field("tunnelID", &R::tunnelID)
        .field("monitorID", &R::monitorID)
        .field("diagnosticID", &R::diagnosticID)
        .field("diagnostic", &R::diagnostic)
        .field("comparisonID", &R::comparisonID)
        .record("metrics", &R::metrics, metricsBinder());
    return x;
  }();
  return b;
}

}  // namespace

Result<Request> decodeRequest(std::string_view payload) {
  auto root = json::parse(payload);
  if (!root.ok()) return root.error();
  if (root->type != json::Node::Type::kNull && root->type != json::Node::Type::kObject) {
    return Error("json: a control message must be an object");
  }
  Request req;  // a top-level null leaves every field at its zero value
  if (root->type == json::Node::Type::kObject) KV_TRY(requestBinder().bindMembers(*root, req));
  return req;
}

}  // namespace kv::host
