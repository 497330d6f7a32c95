// Interrupt and termination signals (Ctrl+C, SIGTERM) delivered to a callback on a watcher thread.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace kv::platform {

class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;  // stops watching and restores the default dispositions
};

// Calls `onSignal` (on a watcher thread, possibly more than once) for each interrupt or
// termination signal. Also makes writes to a closed pipe fail with an error instead of a signal.
Result<std::unique_ptr<SignalWatcher>> watchTerminationSignals(std::function<void()> onSignal);

}  // namespace kv::platform
