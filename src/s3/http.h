// The HTTP side of the S3 client: one libcurl share (connection cache, TLS sessions, DNS) per
// Client, and pinnedHTTP, the sender that lets only https GET and PUT requests for the exact
// regional endpoint host reach the network. Requests are signed by libcurl's AWS Signature V4 with
// the payload hash given in x-amz-content-sha256 (libcurl 7.88 does not hash an uploaded body
// itself) and a query we write already in canonical order and encoding (7.88 signs the query as it
// stands instead of sorting it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/io.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::s3 {

inline constexpr std::size_t kListingLimit = 2 * 1024 * 1024;  // body of a PUT answer or a listing
inline constexpr std::size_t kErrorLimit = 64 * 1024;          // body of an answer outside 2xx

// Where connections go instead of the endpoint name's own address, in libcurl's CONNECT_TO form
// "HOST:443:ADDRESS:PORT". Only in-process tests set it; the core never does.
struct Transport {
  std::string connectTo;
};

// The static credentials of a Client (the provider's one answer; source "Kestrelvane").
struct Credentials {
  std::string accessKey;
  Secret secretKey;
  Secret sessionToken;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;  // limited as above; empty when a sink took an object's body

  // The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Call {
  std::string method;  // "GET" or "PUT"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string payloadHash;           // hex SHA-256 of the body
  ByteReader* body = nullptr;        // PUT: the body, bodySize bytes
  std::int64_t bodySize = 0;
  // A GET of an object: `onObject` sees a 200 answer's headers before its first body byte, `sink`
  // takes the body, unlimited. An error of either stops the transfer and is the call's result.
  std::function<Status(const Response&)> onObject;
  std::function<Status(std::string_view)> sink;
};

// The shared HTTP client of one Client (a libcurl share). Closing it is dropping the last
// reference: calls in flight keep it alive until they end, then its idle connections close.
class Http;
Result<std::shared_ptr<Http>> makeHttp(Transport transport);

class PinnedHttp {
 public:
  PinnedHttp(std::shared_ptr<Http> http, std::string host) : http_(std::move(http)), host_(std::move(host)) {}

  const std::string& host() const { return host_; }

  // Refuses with kFailure, before any traffic, unless the call is an https GET or PUT of host()
  // (no port, no user information, no other Host header). A transport failure is kFailure, the
  // context's error when it ended, or the error of a callback. A 200 answer and any answer outside
  // 2xx come back as a Response; another 2xx status is kInvalidResponse.
  Result<Response> send(Context& ctx, const Credentials& auth, const std::string& region, Call& call) const;

 private:
  std::shared_ptr<Http> http_;
  std::string host_;
};

}  // namespace kv::s3
