// The table of `kestrelvane serial list`.
#pragma once

#include <string>

#include "json/json.h"

namespace kv::cli {

// One line per port under a header: name, USB product, USB identity ("-" where there is none), in
// aligned columns. `devices` is the "devices" list of the "serial.list" reply.
std::string serialTable(const json::Node& devices);

}  // namespace kv::cli
