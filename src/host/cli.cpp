/*
 * Reads the arguments in one pass from left to right and stops at the first error, help request or
 * argument that is not an option. The result starts out with the default directory, and a repeated
 * option overwrites the earlier value.
 */
#include "host/cli.h"

namespace kv::host {

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultDataDir) {
  CommandLine cl;
  cl.dataDir = defaultDataDir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(1);
    if (name[0] == '-') {
      name.erase(0, 1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.error = "bad flag syntax: " + a;
      return cl;
    }
    std::optional<std::string> value;
    // Splits at the first "=", so "-data-dir=/a=b" yields "/a=b". "-data-dir=" yields a value that
    // is present but empty, so the next argument is not taken in its place.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }
    if (name != "data-dir") {
      cl.error = "flag provided but not defined: -" + name;
      return cl;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        cl.error = "flag needs an argument: -" + name;
        return cl;
      }
      value = args[++i];
    }
    cl.dataDir = *value;
  }
  return cl;
}

std::string usage(const std::string& program, const std::string& defaultDataDir) {
  std::string u = "Usage of " + program + ":\n  -data-dir string\n    \tdiretório privado de dados";
  if (!defaultDataDir.empty()) u += " (default \"" + defaultDataDir + "\")";
  u += "\n";
  return u;
}

}  // namespace kv::host
