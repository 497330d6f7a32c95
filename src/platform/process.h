// A short helper program run to its end without a terminal the user sees: its standard streams
// lead nowhere and, on Windows, it gets no window (CREATE_NO_WINDOW, hidden). Used to probe WSL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::platform {

struct HiddenCommand {
  std::vector<std::string> argv;    // argv[0]: absolute path of the program
  std::string directory;            // absolute start directory
  std::vector<Secret> environment;  // "NAME=value": the whole environment (nothing is inherited)
};

// Its exit code once it has exited (POSIX: 128 + signal for a killed program). When `ctx` ends
// first the program is killed and collected and `ctx`'s error returned. Nothing is left running.
Result<std::uint32_t> runHidden(Context& ctx, const HiddenCommand& cmd);

}  // namespace kv::platform
