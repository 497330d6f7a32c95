// Reading SSH key and certificate files defensively: only a small regular file that is not a link,
// opened without following one, proven to be the file examined, and read in full. Key bytes that
// were read are zeroed before any failure drops them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/secret.h"

namespace kv::platform {

inline constexpr std::size_t kMaxIdentityFileSize = 1048576;  // 1 MiB

// The whole file at `path` when every check passes: the path itself (its last component not
// followed) names a regular file of 1 B to kMaxIdentityFileSize, the opened handle is a regular
// file with the same device/volume and inode/file index, and reading gives exactly its size.
// nullopt otherwise. The handle is closed on every way out.
std::optional<Secret> readIdentityFile(const std::string& path);

// `path` with every symbolic link resolved (an absolute path). Errors when the file does not exist.
Result<std::string> resolveLinks(const std::string& path);

}  // namespace kv::platform
