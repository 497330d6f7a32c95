// Saved profiles as the commands use them: looked up by name or id, opened as sessions, shown as
// a table, a detailed view or JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "json/json.h"
#include "util/result.h"

namespace kv::cli {

class Client;

// Every stored profile, page after page, in the core's order.
Result<std::vector<json::Node>> listProfiles(Client& client);

// The profile whose id is `key`, else the one whose name is `key`. nullptr when none matches; an
// error when several share the name (the id tells them apart).
Result<const json::Node*> findProfile(const std::vector<json::Node>& profiles, std::string_view key);

// A string or number member of a profile, "" when absent.
std::string profileField(const json::Node& profile, std::string_view key);

// The session profile of the saved profile named or numbered `inv.profile` for the command `kind`
// ("ssh", "sftp", "telnet", "serial", "local"): ssh and sftp profiles open as either, the other
// kinds only as themselves. The options given on the command line (-p, -l, -i, -J; --shell, --cwd)
// replace the saved values. "perfil não encontrado" when nothing matches.
Result<json::Object> savedSessionProfile(Client& client, const Invocation& inv, const std::string& kind);
// The same lookup where the argument may also be a host or a device: nullopt when no profile of
// `kind` has that name or id.
Result<std::optional<json::Object>> savedProfileOfKind(Client& client, const std::string& key, const std::string& kind);

// Columns on a terminal: East Asian wide and fullwidth characters take two, combining marks and
// zero-width characters none, everything else one (invalid bytes one each).
std::size_t displayWidth(std::string_view text);

// user@host:port ("user@[::1]:22" for IPv6), the serial device, or "-".
std::string profileDestination(const json::Node& profile);

// One line per profile in columns aligned by display width: name, kind, destination, id.
std::string profileTable(const std::vector<json::Node>& profiles);

// "field: value" lines of every non-empty field, for `profiles show`.
std::string profileDetails(const json::Node& profile);

}  // namespace kv::cli
