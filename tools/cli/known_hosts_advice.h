// What to tell a user whose server's host key no longer matches the recorded one.
#pragma once

#include <string>

namespace kv::cli {

// For a failure text that carries the core's changed-host-key refusal: lines naming each key the
// trust file of `dataDir` ("" = the core's default directory) records for that address, with its
// line, and how to forget it. "" for any other text.
std::string changedHostKeyAdvice(const std::string& failure, const std::string& dataDir);

}  // namespace kv::cli
