// ListBuckets and ListObjects (version 2): one page of at most 200 items, every name checked before
// it is shown, the skipped ones counted.
#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "s3/client.h"
#include "s3/listing.h"
#include "s3/errors.h"
#include "s3/safe_error.h"
#include "s3/validate.h"

namespace kv::s3 {
namespace {

constexpr auto kListTimeout = std::chrono::seconds(60);
// Both listings are GETs without a body, so this is what they send as payload hash.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// GET of a listing; the body of a 200 answer.
Result<std::string> fetchListing(Context& ctx, const Api& api, const std::string& url) {
  Call call;
  call.method = "GET";
  call.url = url;
  call.payloadHash = kEmptyHash;
  // The context passed in is the caller's 60-second child, so safeError sees that deadline itself
  // and reports kTimeout.
  auto resp = api.http.send(ctx, *api.auth, api.region, call);
  if (!resp) return safeError(ctx, resp.error());
  if (resp->status != 200) {
    // An error body need not be XML. If it does not parse or has no Code element, the code stays
    // empty and serviceError falls back to the status, so a 403 with an empty body still gives
    // kAccess.
    pugi::xml_document doc;
    std::string code;
    if (doc.load_buffer(resp->body.data(), resp->body.size())) code = doc.child("Error").child_value("Code");
    return serviceError(ctx, resp->status, code);
  }
  // The body is a member of the result, which return would copy without the explicit move.
  return std::move(resp->body);
}

// Malformed XML and a different root element are the same refusal, so callers can take the root
// child without testing it again.
Result<pugi::xml_document> parseAnswer(std::string_view body, const char* root) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size()) || !doc.child(root)) return kInvalidResponse;
  return doc;
}

// from_chars stops at the first character that is no digit, so "1e3" would read as 1 if the end
// were not compared. Overflow sets ec. A minus sign is accepted: "-1" comes back as -1 and is left
// for the caller to judge.
std::optional<std::int64_t> parseSize(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<Page> Client::ListBuckets(Context& ctx, const std::string& token) const {
  auto api = service(ctx);
  if (!api) return api.error();
  auto tok = continuation(token);
  if (!tok) return tok.error();
  // The release object below calls cancel on every return, so the timed context does not outlive
  // the call.
  auto [lctx, cancel] = Context::withTimeout(ctx.shared_from_this(), kListTimeout);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  // Query parameters in canonical order, already encoded.
  std::string url = (*api)->base + "/?";
  // The query is signed as it stands, so a new parameter has to go in at its sorted place:
  // continuation-token comes before max-buckets.
  if (*tok) url += "continuation-token=" + uriEncode(**tok, false) + "&";
  url += "max-buckets=" + std::to_string(kPageSize);
  auto body = fetchListing(*lctx, **api, url);
  if (!body) return body.error();
  return bucketsPage(*body, token);
}

Result<Page> bucketsPage(std::string_view body, const std::string& token) {
  auto doc = parseAnswer(body, "ListAllMyBucketsResult");
  if (!doc) return doc.error();
  auto result = doc->child("ListAllMyBucketsResult");

  Page page;
  int count = 0;
  for (auto b : result.child("Buckets").children("Bucket")) {
    // Skipped buckets count too, because the limit applies to what the service sent and not to
    // what is shown.
    if (++count > kPageSize) return kInvalidResponse;
    const std::string name = b.child_value("Name");
    const std::string region = b.child_value("BucketRegion");
    auto when = stamp(b.child_value("CreationDate"));
    // A malformed date condemns the whole answer, while a bad name or region below costs only that
    // one entry. A missing date is accepted and gives an empty time.
    if (!when) return kInvalidResponse;
    if (!validBucket(name) || (!region.empty() && !validRegion(region))) {
      ++page.skipped;
      continue;
    }
    page.entries.push_back(Entry{"bucket", name, name, region, 0, *when});
  }
  return finish(std::move(page), result.child_value("ContinuationToken"), token);
}

Result<Page> Client::ListObjects(Context& ctx, const std::string& bucket, const std::string& prefix,
                                 const std::string& token) const {
  if (!validBucket(bucket)) return kBadBucket;
  if (!validKey(prefix, true)) return kBadKey;
  auto api = service(ctx);
  if (!api) return api.error();
  auto tok = continuation(token);
  if (!tok) return tok.error();
  auto [lctx, cancel] = Context::withTimeout(ctx.shared_from_this(), kListTimeout);
  struct Release {
    CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  std::string url = (*api)->base + "/" + bucket + "?";
  if (*tok) url += "continuation-token=" + uriEncode(**tok, false) + "&";
  // The delimiter makes the service fold deeper keys into CommonPrefixes, so a page shows one
  // folder level. These names too must stay in sorted order, with prefix last.
  url += "delimiter=%2F&encoding-type=url&list-type=2&max-keys=" + std::to_string(kPageSize);
  url += "&prefix=" + uriEncode(prefix, false);
  auto body = fetchListing(*lctx, **api, url);
  if (!body) return body.error();
  return objectsPage(*body, bucket, prefix, token);
}

Result<Page> objectsPage(std::string_view body, const std::string& bucket, const std::string& prefix,
                         const std::string& token) {
  auto doc = parseAnswer(body, "ListBucketResult");
  if (!doc) return doc.error();
  auto result = doc->child("ListBucketResult");

  // Objects and common prefixes share the one max-keys limit, so they are counted together.
  int items = 0;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (std::strcmp(it->name(), "Contents") == 0 || std::strcmp(it->name(), "CommonPrefixes") == 0) ++items;
  }
  const std::string truncated = result.child_value("IsTruncated");
  const std::string next = result.child_value("NextContinuationToken");
  // The truncation flag and the next token must agree. With "false" and a token "n" the comparison
  // is false != true, which refuses the page, as does "true" without a token.
  if (items > kPageSize || std::string(result.child_value("Name")) != bucket ||
      (truncated == "true") != !next.empty()) {
    return kInvalidResponse;
  }
  // Decoding follows what the answer declares, not what was requested; otherwise a literal "a%20b"
  // would change into another key.
  const bool encoded = std::string(result.child_value("EncodingType")) == "url";

  Page page;
  auto consider = [&](const char* raw, bool isPrefix, std::int64_t size, const std::string& modified) {
    std::optional<std::string> key = encoded ? urlDecode(raw) : std::optional<std::string>(raw);
    if (!key) {
      ++page.skipped;
      return;
    }
    // Dropped without counting as skipped, since it is the folder being listed. With a size above
    // 0 it goes on, ends up with an empty name and is counted.
    if (!isPrefix && !prefix.empty() && *key == prefix && size == 0) return;  // the folder's own marker
    if (!key->starts_with(prefix)) {
      ++page.skipped;
      return;
    }
    std::string name = key->substr(prefix.size());
    // For prefix "p/", the common prefix "p/d/" gets the name "d", while its key keeps the slash
    // so that it can be listed in turn.
    if (isPrefix && name.ends_with('/')) name.pop_back();
    // One slash at most was removed, so a name that still holds one lies deeper than this level.
    if (name.empty() || name.find('/') != std::string::npos || !validKey(*key, isPrefix) || size < 0) {
      ++page.skipped;
      return;
    }
    page.entries.push_back(Entry{isPrefix ? "prefix" : "object", name, *key, "", isPrefix ? 0 : size, modified});
  };
  for (auto p : result.children("CommonPrefixes")) consider(p.child_value("Prefix"), true, 0, "");
  for (auto o : result.children("Contents")) {
    auto size = parseSize(o.child_value("Size"));
    auto when = stamp(o.child_value("LastModified"));
    // An unreadable size or time refuses the page; a negative size parses and is only skipped in
    // consider.
    if (!size || !when) return kInvalidResponse;
    consider(o.child_value("Key"), false, *size, *when);
  }
  return finish(std::move(page), next, token);
}

}  // namespace kv::s3
