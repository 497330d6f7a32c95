// safeError: the only way S3 failures reach the user. Cancellation stays recognisable, deadlines
// become the time-out error, service error codes and HTTP statuses map to the fixed values of
// errors.h, and everything else is the failure error, so no library or network text is shown.
#pragma once

#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace kv::s3 {

// A failure that carries no service answer (transport, cancellation, our own fixed values, which
// pass unchanged).
Error safeError(const Context& ctx, const Error& err);

// A service answer outside 2xx with its error code (may be empty).
Error serviceError(const Context& ctx, long status, std::string_view code);

// The fixed value for a code, or nullptr when the code is not in the table.
const Error* errorForCode(std::string_view code);
// The fixed value for an HTTP status, or nullptr.
const Error* errorForStatus(long status);

}  // namespace kv::s3
