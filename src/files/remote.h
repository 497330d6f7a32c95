// Existence and type checks on a remote path that several file operations share. Errors of the
// SFTP client pass through unchanged.
#pragma once

#include <string_view>

#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

extern const Error kItemExists;  // "já existe um item nesse caminho"
extern const Error kNotRegular;  // "selecione um arquivo regular"

// Succeeds when nothing (not even a dangling link) is at `path`; kItemExists when something is.
Status ensureAbsent(Context& ctx, sftp::Client& client, std::string_view path);

// The attributes of the item at `path` itself (not following a link); kNotRegular unless it is a
// regular file.
Result<sftp::Attrs> regularRemote(Context& ctx, sftp::Client& client, std::string_view path);

}  // namespace kv::files
