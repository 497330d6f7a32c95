/*
 * Creates the S3 client, switches its region, closes it, and completes listing pages with a
 * checked token. New stores credentials and HTTP client first, then SetRegion publishes the first
 * Api, which service hands to operations. A published Api is const and replaced whole, so an
 * operation holding one keeps its region and credentials during a switch or Close.
 */
#include "s3/client.h"

#include <mutex>

#include "s3/errors.h"
#include "s3/safe_error.h"
#include "s3/validate.h"

namespace kv::s3 {

Result<std::shared_ptr<Client>> Client::New(const std::string& region, const std::string& accessKey,
                                            const Secret& secretKey, const Secret& sessionToken,
                                            Transport transport) {
  auto http = makeHttp(std::move(transport));
  if (!http) return http.error();
  if (!validCredentials(accessKey, secretKey.view(), sessionToken.view())) return kCredentials;
  auto auth = std::make_shared<Credentials>();
  auth->accessKey = accessKey;
  auth->secretKey = secretKey;
  auth->sessionToken = sessionToken;
  std::shared_ptr<Client> client(new Client());
  client->auth_ = std::move(auth);
  client->http_ = std::move(*http);
  // Must follow the two assignments above: SetRegion returns kClosed while either member is null.
  KV_TRY(client->SetRegion(region));
  return client;
}

Status Client::SetRegion(const std::string& region) {
  if (!validRegion(region)) return kRegion;
  const std::string host = endpointHost(region);
  std::unique_lock lock(mu_);
  if (!auth_ || !http_) return kClosed;
  if (api_ && api_->region == region) return {};
  api_ = std::make_shared<const Api>(Api{region, auth_, PinnedHttp(http_, host), "https://" + host});
  return {};
}

Result<std::shared_ptr<const Api>> Client::service(const Context& ctx) const {
  if (auto why = ctx.err()) return safeError(ctx, *why);
  std::shared_lock lock(mu_);
  if (!api_) return kClosed;
  return api_;
}

void Client::Close() {
  std::shared_ptr<Http> http;
  std::shared_ptr<const Api> api;
  std::shared_ptr<const Credentials> auth;
  {
    std::unique_lock lock(mu_);
    // Moving leaves the members null, which SetRegion and service report as kClosed; a second
    // Close moves only nulls.
    http = std::move(http_);
    api = std::move(api_);
    auth = std::move(auth_);
  }
  // Dropped outside the lock: the last reference closes the idle connections.
}

Result<Page> finish(Page page, const std::string& serviceToken, const std::string& requestToken) {
  auto next = continuation(serviceToken);
  if (!next) return next.error();
  // A next token equal to the request's would make a caller fetch the same page forever.
  if (*next && **next == requestToken) return kInvalidResponse;
  page.next = next->value_or("");
  return page;
}

}  // namespace kv::s3
