// The command line of kestrelvane: `kestrelvane [--data-dir DIR] COMMAND ...`.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kv::cli {

enum class Command { kHelp, kLocal, kHello, kProfilesList, kProfilesSave, kProfilesDelete, kProfilesImport };

struct Invocation {
  std::string dataDir;  // empty: the core's default
  Command command = Command::kHelp;
  std::string shell;     // local: "" = the login shell
  std::string cwd;       // local: "" = the home directory
  std::string argument;  // FILE of save/import, ID of delete
};

// Parses the arguments after the program name. Options take their value in the next argument or
// after "=". The error text says what is wrong; the caller adds the usage.
Result<Invocation> parseArgs(const std::vector<std::string>& args);

std::string usageText();

}  // namespace kv::cli
