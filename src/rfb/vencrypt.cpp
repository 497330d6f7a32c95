// VeNCrypt's entry points: the server-name rule and the TLS dial.
#include "rfb/client.h"
#include "rfb/errors.h"
#include "rfb/tls.h"

namespace kv::rfb {

bool validServerName(std::string_view name) {
  // Addresses are tried first because the colons of one like ::1 are forbidden in host names
  // below.
  if (name.find('\0') == std::string_view::npos && isIPAddress(std::string(name))) return true;
  if (name.empty() || name == ".") return false;
  // The explicit length keeps the NUL in the set; 14 counts the 13 characters written and the
  // literal's terminator.
  static constexpr std::string_view kForbidden("*:%/[]\\@ \t\r\n\0", 14);
  return name.find_first_of(kForbidden) == std::string_view::npos;
}

Result<std::shared_ptr<Client>> DialVeNCrypt(Context& ctx, const std::string& address, bool allowNone,
                                             PasswordPrompt prompt, Limits limits) {
  std::string host;
  int64_t port = 0;
  if (!splitHostPort(address, host, port) || !validServerName(host)) return kConnect;
  Options opts;
  opts.allowNone = allowNone;
  opts.prompt = std::move(prompt);
  // The certificate is checked against the host taken from the dialled address; the empty path
  // selects the system's roots.
  opts.tls = TLSSettings{host, ""};
  opts.limits = limits;
  return Client::dial(ctx, address, std::move(opts));
}

}  // namespace kv::rfb
