// The rules every S3 operation applies before the network: credentials, regions and the endpoint
// they give, bucket names, object keys and prefixes, texts received from the service, continuation
// tokens, and the key encodings of requests and listings. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::s3 {

inline constexpr std::size_t kMaxToken = 16384;

bool validRegion(std::string_view region);
// "s3.<region>.amazonaws.com", with ".cn" appended for the China regions.
std::string endpointHost(std::string_view region);
// Access key id, secret key and session token as New accepts them.
bool validCredentials(std::string_view accessKey, std::string_view secretKey, std::string_view sessionToken);

bool validBucket(std::string_view name);
// Valid UTF-8 without control or format characters and without line or paragraph separators.
bool safeText(std::string_view text);
bool validKey(std::string_view key, bool asPrefix);

// An empty token is none; otherwise at most kMaxToken bytes passing safeText, else
// kInvalidResponse.
Result<std::optional<std::string>> continuation(std::string_view token);

// RFC 3339 to the second in UTC ("2024-05-06T07:08:09Z") from the service's ISO 8601 time
// ("2024-05-06T07:08:09.000Z"); "" for no time; nullopt when the text is no such time.
std::optional<std::string> stamp(std::string_view serviceTime);

// %XX decoding as paths take it ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> urlDecode(std::string_view text);
// Percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash), upper-case hex:
// the form both the request line and the signature's canonical request take.
std::string uriEncode(std::string_view text, bool keepSlash);

}  // namespace kv::s3
