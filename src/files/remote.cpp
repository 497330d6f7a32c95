// ensureAbsent and regularRemote.
#include "files/remote.h"

#include "files/entry.h"

namespace kv::files {

const Error kItemExists("já existe um item nesse caminho");
const Error kNotRegular("selecione um arquivo regular");

Status ensureAbsent(Context& ctx, sftp::Client& client, std::string_view path) {
  auto st = client.lstat(ctx, path);
  if (st) return kItemExists;
  if (st.error().is(sftp::kNoSuchFile)) return {};
  return st.error();
}

Result<sftp::Attrs> regularRemote(Context& ctx, sftp::Client& client, std::string_view path) {
  auto st = client.lstat(ctx, path);
  if (!st) return st.error();
  if (entryType(modeOf(*st)) != "file") return kNotRegular;
  return st;
}

}  // namespace kv::files
