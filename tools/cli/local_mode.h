// What `get -p` and the default get keep of the remote item on the local copy: its permission bits
// and, when asked, its modification time. The core publishes downloads private (0600) and has no
// say over their mode, so the front end, running as the same user, sets it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::cli {

// "2024-05-01T12:34:56-03:00" / "...Z" as seconds since 1970-01-01 UTC; nullopt for anything else.
std::optional<int64_t> parseRfc3339(std::string_view text);

// Sets `mode` (permission bits) and, when given, the modification time of the regular file or
// directory at `path`. A link there is never followed: it is refused like any other kind.
Status applyLocalMode(const std::string& path, uint32_t mode, std::optional<int64_t> modified);

}  // namespace kv::cli
