// Slash paths as SFTP servers take them: cleaning, joining, the last element, and the rule that a
// path given to a management operation (mkdir, rename, remove, chmod) must follow.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::files {

extern const Error kBadItemPath;  // "caminho do item remoto inválido"

// The shortest equivalent path: repeated slashes collapsed, "." elements dropped, ".." elements
// resolved against what precedes them (kept at the front of a relative path, dropped at the root),
// no trailing slash. "" becomes ".".
std::string cleanPath(std::string_view p);

// `dir` and `name` joined by "/" and cleaned; an empty side is left out ("" when both are empty).
std::string joinPath(std::string_view dir, std::string_view name);

// The last element ("/" for the root, "." for ""), trailing slashes ignored.
std::string baseName(std::string_view p);

// Accepts a path that is not empty, has no NUL byte, is already clean, and is not ".", "/", ".."
// or below "../". Relative paths are fine: the server resolves them against its start directory.
Status managementPath(std::string_view path);

}  // namespace kv::files
