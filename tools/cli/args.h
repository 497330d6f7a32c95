// The command line of kestrelvane: `kestrelvane [--data-dir DIR] COMMAND ...`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace kv::cli {

enum class Command { kHelp, kLocal, kHello, kProfilesList, kProfilesSave, kProfilesDelete, kProfilesImport, kTelnet,
                     kSerialList, kSerial };

struct Invocation {
  std::string dataDir;  // empty: the core's default
  Command command = Command::kHelp;
  std::string shell;     // local: "" = the login shell
  std::string cwd;       // local: "" = the home directory
  std::string argument;  // FILE of save/import, ID of delete
  std::string host;      // telnet
  int64_t port = 23;     // telnet: 1..65535
  std::string enter;     // telnet: "cr", "lf", "crlf"; "" = the core's default (CR LF)
  std::string device;    // serial: the port; the numbers below are 0 and the texts "" for the core's default
  int64_t baud = 0;
  int64_t dataBits = 0;
  std::string parity;
  int64_t stopBits = 0;
  std::string flow;
};

// Parses the arguments after the program name. Options take their value in the next argument or
// after "=". The error text says what is wrong; the caller adds the usage.
Result<Invocation> parseArgs(const std::vector<std::string>& args);

std::string usageText();

}  // namespace kv::cli
