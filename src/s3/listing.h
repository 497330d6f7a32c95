// The answers of the two listings, read into a Page: the limits of a page, the skip rules and the
// continuation token. Pure functions of the answer's body (fuzzed).
#pragma once

#include <string>
#include <string_view>

#include "s3/client.h"

namespace kv::s3 {

// A ListAllMyBucketsResult answer to a request that sent `token`.
Result<Page> bucketsPage(std::string_view body, const std::string& token);
// A ListBucketResult (version 2) answer for `bucket` and `prefix` to a request that sent `token`.
Result<Page> objectsPage(std::string_view body, const std::string& bucket, const std::string& prefix,
                         const std::string& token);

}  // namespace kv::s3
