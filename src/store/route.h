// The jump_hosts column: a profile's route as a JSON list of objects with "host", "user", "port"
// and "keyPath", read with the lenient member rules of the control protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/profile.h"
#include "util/result.h"

namespace kv::store {

Result<std::string> encodeRoute(const std::vector<JumpHost>& hops);

// JSON null is an empty route; anything but a list of objects (or nulls) is an error.
Result<std::vector<JumpHost>> decodeRoute(std::string_view text);

}  // namespace kv::store
