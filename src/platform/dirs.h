// Per-user directories.
#pragma once

#include <string>

#include "util/result.h"

namespace kv::platform {

// The user's configuration directory: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config
// (on Windows the roaming application-data folder). An error when neither is known.
Result<std::string> userConfigDir();

}  // namespace kv::platform
