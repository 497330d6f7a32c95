/*
 * Reduces failures to the fixed error values. Both entry points ask the context first, so a
 * cancelled or expired operation is reported as such whatever else went wrong. After that,
 * safeError lets only known values through, while serviceError tries the service's code and then
 * the HTTP status. Whatever matches nothing becomes kFailure.
 */
#include "s3/safe_error.h"

#include <array>
#include <optional>
#include <utility>

#include "s3/errors.h"

namespace kv::s3 {
namespace {

// Context first: a cancelled or expired operation says so whatever the error was.
std::optional<Error> fromContext(const Context& ctx, const Error& err) {
  // Both sources are checked because the error may come from a child context whose parent is still
  // running. Cancellation wins over a deadline.
  auto why = ctx.err();
  if ((why && why->is(kCanceled)) || err.is(kCanceled)) return kCanceled;
  if ((why && why->is(kDeadlineExceeded)) || err.is(kDeadlineExceeded)) return kTimeout;
  return std::nullopt;
}

// A new fixed value must be added here, or safeError turns it into kFailure. kCanceled is absent
// because fromContext has already dealt with it.
bool isOwnValue(const Error& err) {
  for (const Error* e : {&kCredentials, &kRegion, &kClosed, &kFailure, &kInvalidResponse, &kNotFound, &kIntegrity,
                         &kAccess, &kExpired, &kExists, &kTimeout, &kBadBucket, &kBadKey, &kLocalFile, &kTooLarge,
                         &kLocalExists, &kLocalWrite}) {
    if (err.is(*e)) return true;
  }
  return false;
}

}  // namespace

const Error* errorForCode(std::string_view code) {
  // The size is part of the type, so a new row needs a higher count to compile. Matching is exact,
  // including case.
  static const std::array<std::pair<std::string_view, const Error*>, 20> table{{
      {"NotFound", &kNotFound},
      {"NoSuchKey", &kNotFound},
      {"NoSuchBucket", &kNotFound},
      {"BadDigest", &kIntegrity},
      {"InvalidDigest", &kIntegrity},
      {"AccessDenied", &kAccess},
      {"InvalidSecurity", &kAccess},
      {"InvalidAccessKeyId", &kAccess},
      {"InvalidClientTokenId", &kAccess},
      {"SignatureDoesNotMatch", &kAccess},
      {"ExpiredToken", &kExpired},
      {"InvalidToken", &kExpired},
      {"TokenRefreshRequired", &kExpired},
      {"ExpiredTokenException", &kExpired},
      {"IncorrectEndpoint", &kRegion},
      {"PermanentRedirect", &kRegion},
      {"AuthorizationHeaderMalformed", &kRegion},
      {"IllegalLocationConstraintException", &kRegion},
      {"PreconditionFailed", &kExists},
      {"ConditionalRequestConflict", &kExists},
  }};
  for (const auto& [name, err] : table) {
    if (name == code) return err;
  }
  return nullptr;
}

const Error* errorForStatus(long status) {
  switch (status) {
    case 301:
    case 302:
    case 307:
    case 308:
      return &kRegion;
    case 401:
    case 403:
      return &kAccess;
    case 404:
      return &kNotFound;
    case 409:
    case 412:
      return &kExists;
    default:
      return nullptr;
  }
}

Error safeError(const Context& ctx, const Error& err) {
  if (auto e = fromContext(ctx, err)) return *e;
  if (isOwnValue(err)) return err;
  return kFailure;
}

Error serviceError(const Context& ctx, long status, std::string_view code) {
  // kFailure only fills the parameter here, so the context alone decides.
  if (auto e = fromContext(ctx, kFailure)) return *e;
  // The code is more precise than the status: "ExpiredToken" with a 403 gives kExpired, not
  // kAccess.
  if (const Error* e = errorForCode(code)) return *e;
  if (const Error* e = errorForStatus(status)) return *e;
  return kFailure;
}

}  // namespace kv::s3
