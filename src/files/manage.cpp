// Mkdir, Rename, Remove and Chmod with their read-back confirmations.
#include "files/manage.h"

#include <fmt/format.h>

#include <string>

#include "files/entry.h"
#include "files/paths.h"
#include "files/remote.h"

namespace kv::files {

const Error kMkdirUnconfirmed("não foi possível confirmar a criação da pasta");
const Error kRenameSpecial("tipo de item não compatível com renomeação");
const Error kRenameUnconfirmed("não foi possível confirmar a renomeação");
const Error kRemoveSpecial("tipo de item não compatível com exclusão");
const Error kRemoveUnconfirmed("não foi possível confirmar a exclusão");
const Error kBadPermissions("permissões inválidas; informe os bits octais de 000 a 777");
const Error kChmodWrongType("selecione um arquivo regular ou uma pasta para alterar permissões");

namespace {
// The type is handled as entryType's text, so set-id and permission bits play no part when two
// items are compared by type.
std::string typeOf(const sftp::Attrs& a) { return entryType(modeOf(a)); }
}  // namespace

Status Mkdir(Context& ctx, sftp::Client& client, std::string_view path) {
  KV_TRY(managementPath(path));
  // There is no check for an existing item first: the server's own refusal is what the caller
  // gets.
  KV_TRY(client.mkdir(ctx, path));
  auto st = client.lstat(ctx, path);
  // lstat does not follow links, so a link to a directory at `path` does not confirm. A failed
  // lstat also ends as unconfirmed, not as its own error.
  if (!st || typeOf(*st) != "directory") return kMkdirUnconfirmed;
  return {};
}

Status Rename(Context& ctx, sftp::Client& client, std::string_view from, std::string_view to) {
  KV_TRY(managementPath(from));
  KV_TRY(managementPath(to));
  auto src = client.lstat(ctx, from);
  if (!src) return src.error();
  // Kept from before the rename, as the read-back compares the moved item with it.
  const std::string type = typeOf(*src);
  if (type == "special") return kRenameSpecial;
  // Must come before the rename, so that a taken target is reported and never handed to the server
  // to decide.
  KV_TRY(ensureAbsent(ctx, client, to));
  KV_TRY(client.rename(ctx, from, to));
  auto moved = client.lstat(ctx, to);
  // Confirmed only if the target can be read, has the source's type, and nothing is left at
  // `from`.
  if (!moved || typeOf(*moved) != type || !ensureAbsent(ctx, client, from).ok()) return kRenameUnconfirmed;
  return {};
}

Status Remove(Context& ctx, sftp::Client& client, std::string_view path) {
  KV_TRY(managementPath(path));
  auto st = client.lstat(ctx, path);
  if (!st) return st.error();
  const std::string type = typeOf(*st);
  if (type == "special") return kRemoveSpecial;
  // The type comes from lstat, so a link to a directory goes to remove, not rmdir. A directory
  // that is not empty is left to the server to refuse.
  KV_TRY(type == "directory" ? client.rmdir(ctx, path) : client.remove(ctx, path));
  if (!ensureAbsent(ctx, client, path).ok()) return kRemoveUnconfirmed;
  return {};
}

Status Chmod(Context& ctx, sftp::Client& client, std::string_view path, std::uint64_t mode) {
  KV_TRY(managementPath(path));
  // Compared at 64 bits, before the cast below: 2^32 | 0644 would otherwise shrink to a valid
  // 0644.
  if (mode > kPermissionBits) return kBadPermissions;
  auto st = client.lstat(ctx, path);
  if (!st) return st.error();
  const std::string type = typeOf(*st);
  if (type != "file" && type != "directory") return kChmodWrongType;
  // Example: mode 0511 on a file at 04755 gives 0511 | 04000 = 04511.
  const auto wanted = static_cast<std::uint32_t>(mode) | (modeOf(*st) & kSpecialBits);
  KV_TRY(client.setStat(ctx, path, sftp::Attrs{}.setPermissions(wanted)));
  auto after = client.lstat(ctx, path);
  // `wanted` has no type bits, so the read-back is masked before comparing and the type is checked
  // separately.
  if (!after || typeOf(*after) != type || (modeOf(*after) & (kSpecialBits | kPermissionBits)) != wanted) {
    // Built here because the text carries the requested bits, padded to three digits: 07 reads
    // 007.
    return Error(fmt::format("não foi possível confirmar as permissões {:03o}", mode));
  }
  return {};
}

}  // namespace kv::files
