// Command line of kestrelvane-core: one option, the data directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::host {

struct CommandLine {
  std::string dataDir;
  bool help = false;          // -h / --help: print the usage, exit 0
  std::string error;          // non-empty: print it and the usage, exit 2
};

// Parses the arguments after the program name. `defaultDataDir` is used when the option is absent.
// Options are written -name or --name, with the value in the next argument or after "="; the first
// argument that is not an option ends the options, as does "--".
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultDataDir);

std::string usage(const std::string& program, const std::string& defaultDataDir);

}  // namespace kv::host
