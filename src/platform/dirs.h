// Per-user directories.
#pragma once

#include <string>

#include "util/result.h"

namespace kv::platform {

// The user's configuration directory: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config
// (on Windows the roaming application-data folder). An error when neither is known.
Result<std::string> userConfigDir();

// The separator of the system's own paths, for joining a name onto userConfigDir().
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace kv::platform
