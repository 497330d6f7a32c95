// The scripts of the SSH diagnostics and the cleaning of their output. The target never enters a
// script: it is checked here (an IP address of an allowed class or a host name of plain labels)
// and then handed to the script on its standard input. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::transport::ssh {

extern const Error kDiagnosticUnavailable;  // "diagnostic unavailable"

inline constexpr std::size_t kDiagnosticOutputLimit = 16384;

// The script for `kind` ("dns" or "ping") and `target`; kDiagnosticUnavailable for any other kind
// or a target the rules refuse. The script reads the target as one line of standard input.
Result<std::string> diagnosticScript(const std::string& kind, const std::string& target);

// Tab, newline and printable ASCII only, trimmed of white space at both ends.
std::string cleanDiagnostic(std::string_view output);

}  // namespace kv::transport::ssh
