// The profile of `kestrelvane ssh` and `kestrelvane sftp`.
#pragma once

#include <string>

#include "cli/args.h"
#include "json/json.h"

namespace kv::cli {

// The session profile of `inv` with `kind` ("ssh" or "sftp"); the jump hosts use the same key.
json::Object sshProfile(const Invocation& inv, const std::string& kind);

}  // namespace kv::cli
