/*
 * Picks the user's configuration directory: an absolute $XDG_CONFIG_HOME as it stands, else
 * .config under $HOME; a relative $XDG_CONFIG_HOME is an error, not a reason to fall back.
 */
#include "platform/dirs.h"

#include <cstdlib>

namespace kv::platform {

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace kv::platform
