// The workspace row: the front end's settings document, stored byte for byte.
#include <optional>

#include "json/bind.h"
#include "json/json.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kv::store {

namespace {

struct SettingsHead {
  int64_t version = 0;
};

// The settings must be a JSON object whose "version" (member names matched as in requests) is 1.
bool validSettingsVersion(std::string_view settings) {
  static const json::Binder<SettingsHead> binder = [] {
    json::Binder<SettingsHead> b;
    b.field("version", &SettingsHead::version);
    return b;
  }();
  auto parsed = json::parse(settings);
  if (!parsed.ok() || parsed->type != json::Node::Type::kObject) return false;
  SettingsHead head;
  return binder.decode(*parsed, head).ok() && head.version == 1;
}

}  // namespace

std::size_t compactJsonSize(std::string_view text) {
  std::size_t n = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      ++n;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    ++n;
    if (c == '"') inString = true;
  }
  return n;
}

Result<std::optional<std::string>> Store::Workspace() {
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  auto st = sql::Statement::prepare(db_, "SELECT settings FROM workspace WHERE id=1");
  if (!st.ok()) return st.error();
  auto row = st->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->blob(0));
}

Result<std::size_t> Store::SaveWorkspace(std::string_view settings, const std::vector<Profile>& profiles) {
  if (!validSettingsVersion(settings)) return Error("versão de preferências inválida");
  if (compactJsonSize(settings) > kMaxWorkspaceBytes) return Error("preferências e macros excedem 3 MiB");
  auto prepared = prepareNew(profiles);
  if (!prepared.ok()) return prepared.error();

  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  auto tx = sql::Transaction::begin(db_);
  if (!tx.ok()) return tx.error();
  auto st = sql::Statement::prepare(db_, "INSERT OR REPLACE INTO workspace (id, settings) VALUES (1, ?)");
  if (!st.ok()) return st.error();
  KV_TRY(st->bindBlob(1, settings));
  KV_TRY(st->run());
  KV_TRY(insertNew(*prepared));
  KV_TRY(tx->commit());
  return profiles.size();
}

}  // namespace kv::store
