// Terminal frames of one session in the end-to-end tests: typing into it and waiting for output.
#pragma once

#include <chrono>
#include <string>

#include "harness.h"

namespace kv::e2e {

inline bool typeInto(Core& core, const std::string& session, const std::string& text) {
  return core.sendFrame(ipc::kTerminal, session + text);
}

// Collects terminal output of `session` into `seen` until it contains `needle`; control messages
// read meanwhile go to core.events.
inline bool waitForTerminal(Core& core, const std::string& session, const std::string& needle, std::string& seen,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = core.readFrame(std::chrono::milliseconds(100));
    if (!f) continue;
    if (f->kind == ipc::kTerminal) {
      if (f->payload.compare(0, 36, session) == 0) seen += f->payload.substr(36);
    } else if (f->kind == ipc::kControl) {
      if (auto m = parseMessage(f->payload)) core.events.push_back(std::move(*m));
    }
  }
  return seen.find(needle) != std::string::npos;
}

}  // namespace kv::e2e
