// The S3 client of one cloud session: static credentials, a region that can change between
// operations, and one shared HTTP client. Operations list buckets and one level of objects, upload
// a local file as a new object and download an object as a new local file; none retries, none
// replaces an object or a local file.
//
// Thread-safety: every method may be called from any thread. Operations take the lock shared only
// to read the current library instance; SetRegion and Close take it exclusively for the swap.
// Transfers share idle connections through one libcurl share guarded by its lock callbacks; the
// host runs one operation at a time per Client, which is also what libcurl's connection sharing
// is documented for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "files/progress.h"
#include "s3/http.h"
#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::s3 {

inline constexpr int kPageSize = 200;
inline constexpr std::int64_t kMaxUpload = 5368709120;  // 5 GiB, a single PUT's limit

struct Entry {
  std::string kind;  // "bucket", "prefix" or "object"
  std::string name;
  std::string key;
  std::string region;
  std::int64_t size = 0;
  std::string modified;  // RFC 3339 to the second, UTC; "" when not reported
};

struct Page {
  std::vector<Entry> entries;
  std::string next;  // "" on the last page
  std::int64_t skipped = 0;
};

// One region's view of the service: what the operations call through.
struct Api {
  std::string region;
  std::shared_ptr<const Credentials> auth;
  PinnedHttp http;
  std::string base;  // "https://" + host
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(const std::string& region, const std::string& accessKey,
                                             const Secret& secretKey, const Secret& sessionToken,
                                             Transport transport = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status SetRegion(const std::string& region);
  // The current instance; kClosed after Close; the context's error (through safeError) once it ended.
  Result<std::shared_ptr<const Api>> service(const Context& ctx) const;
  void Close();

  Result<Page> ListBuckets(Context& ctx, const std::string& token) const;
  Result<Page> ListObjects(Context& ctx, const std::string& bucket, const std::string& prefix,
                           const std::string& token) const;
  // Bytes sent / written.
  Result<std::int64_t> Upload(Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& localPath, const files::Progress& progress = {}) const;
  Result<std::int64_t> Download(Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& localPath, const files::Progress& progress = {}) const;

 private:
  Client() = default;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Credentials> auth_;
  std::shared_ptr<Http> http_;
  std::shared_ptr<const Api> api_;
};

// A page is closed with the service's next token: it must pass continuation() and differ from the
// request's token, else kInvalidResponse.
Result<Page> finish(Page page, const std::string& serviceToken, const std::string& requestToken);

}  // namespace kv::s3
