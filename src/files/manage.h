// Management operations on remote items. Each checks the path, checks the item's current state,
// sends one request and reads the state back: a change the server does not show afterwards is a
// failure even when the request itself succeeded. Nothing is undone after a failed confirmation.
// Errors of the SFTP client pass through unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

extern const Error kMkdirUnconfirmed;   // "não foi possível confirmar a criação da pasta"
extern const Error kRenameSpecial;      // "tipo de item não compatível com renomeação"
extern const Error kRenameUnconfirmed;  // "não foi possível confirmar a renomeação"
extern const Error kRemoveSpecial;      // "tipo de item não compatível com exclusão"
extern const Error kRemoveUnconfirmed;  // "não foi possível confirmar a exclusão"
extern const Error kBadPermissions;     // "permissões inválidas; informe os bits octais de 000 a 777"
extern const Error kChmodWrongType;     // "selecione um arquivo regular ou uma pasta para alterar permissões"

// One directory level (no parents).
Status Mkdir(Context& ctx, sftp::Client& client, std::string_view path);
// A file, directory or link (the link itself) to a path where nothing is; never replaces.
Status Rename(Context& ctx, sftp::Client& client, std::string_view from, std::string_view to);
// A file or link, or an empty directory.
Status Remove(Context& ctx, sftp::Client& client, std::string_view path);
// Sets the nine permission bits of a regular file or directory (never a link's target); its
// setuid, setgid and sticky bits stay as they are. `mode` above 0777 is refused (a negative
// request value arrives here as a huge one). A failed confirmation reads
// "não foi possível confirmar as permissões 644" with the requested bits in octal.
Status Chmod(Context& ctx, sftp::Client& client, std::string_view path, std::uint64_t mode);

}  // namespace kv::files
