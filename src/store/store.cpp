// Profile rows: listing, upsert, import and deletion.
#include "store/store.h"

#include <fmt/format.h>

#include <array>

#include "store/id.h"
#include "store/route.h"
#include "store/sqlite.h"
#include "store/validate.h"

namespace kv::store {
namespace {

// The columns of `profiles` in table order; List reads and every insert binds them in this order.
constexpr std::array<const char*, 24> kColumns = {
    "id",           "name",          "kind",        "host",          "user",
    "port",         "key_path",      "working_directory", "serial_device", "baud_rate",
    "data_bits",    "stop_bits",     "parity",      "flow_control",  "profile_group",
    "favorite",     "jump_hosts",    "serial_dtr",  "serial_rts",    "serial_identity",
    "telnet_enter", "rdp_size",      "rdp_clipboard", "local_shell",
};

// Joins kColumns with commas and no blanks: "id,name,kind,...". The SELECT and the INSERT are both
// built from it, so readRow and bindProfile depend on the same order.
std::string columnList() {
  std::string out;
  for (const char* c : kColumns) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

const std::string& selectSQL() {
  static const std::string text = "SELECT " + columnList() + " FROM profiles ORDER BY name COLLATE NOCASE,id";
  return text;
}

// Numbers the parameters from ?1 to ?24, one per entry of kColumns, so parameter n belongs to
// column n-1 of the array.
std::string insertSQL(bool upsert) {
  std::string text = "INSERT INTO profiles (" + columnList() + ") VALUES (";
  for (std::size_t i = 1; i <= kColumns.size(); ++i) text += (i > 1 ? ",?" : "?") + std::to_string(i);
  text += ")";
  if (upsert) {
    text += " ON CONFLICT(id) DO UPDATE SET ";
    // Starts at 1 to leave out id, the conflict key, which is the same in both rows. The rest
    // become pairs such as "name=excluded.name", where excluded is the row that was to be
    // inserted.
    for (std::size_t i = 1; i < kColumns.size(); ++i) {
      if (i > 1) text += ',';
      text += fmt::format("{0}=excluded.{0}", kColumns[i]);
    }
  }
  return text;
}

const std::string& plainInsertSQL() {
  static const std::string text = insertSQL(false);
  return text;
}
const std::string& upsertSQL() {
  static const std::string text = insertSQL(true);
  return text;
}

// Binds in the order of kColumns; ++i runs from 1 to 24 because SQLite numbers parameters from 1.
// A column added to the array needs a bind here and a read in readRow at the same position, or the
// values after it shift into the wrong columns.
Status bindProfile(sql::Statement& st, const Profile& p) {
  // The route is encoded first, so a failure returns before anything is bound.
  auto route = encodeRoute(p.jumpHosts);
  if (!route.ok()) return route.error();
  int i = 0;
  for (std::string_view text : {std::string_view(p.id), std::string_view(p.name), std::string_view(p.kind),
                                std::string_view(p.host), std::string_view(p.user)}) {
    KV_TRY(st.bindText(++i, text));
  }
  KV_TRY(st.bindInt(++i, p.port));
  KV_TRY(st.bindText(++i, p.keyPath));
  KV_TRY(st.bindText(++i, p.workingDirectory));
  KV_TRY(st.bindText(++i, p.serialDevice));
  KV_TRY(st.bindInt(++i, p.baudRate));
  KV_TRY(st.bindInt(++i, p.dataBits));
  KV_TRY(st.bindInt(++i, p.stopBits));
  KV_TRY(st.bindText(++i, p.parity));
  KV_TRY(st.bindText(++i, p.flowControl));
  KV_TRY(st.bindText(++i, p.group));
  KV_TRY(st.bindInt(++i, p.favorite ? 1 : 0));
  KV_TRY(st.bindText(++i, *route));
  KV_TRY(st.bindInt(++i, p.serialDTR ? 1 : 0));
  KV_TRY(st.bindInt(++i, p.serialRTS ? 1 : 0));
  KV_TRY(st.bindText(++i, p.serialIdentity));
  KV_TRY(st.bindText(++i, p.telnetEnter));
  KV_TRY(st.bindText(++i, p.rdpSize));
  KV_TRY(st.bindInt(++i, p.rdpClipboard ? 1 : 0));
  KV_TRY(st.bindText(++i, p.localShell));
  return {};
}

Status insertOne(sqlite3* db, const std::string& text, const Profile& p) {
  auto st = sql::Statement::prepare(db, text);
  if (!st.ok()) return st.error();
  KV_TRY(bindProfile(*st, p));
  return st->run();
}

// The counterpart of bindProfile: i++ starts at 0 because result columns, unlike parameters, are
// numbered from 0. Flags are stored as 0 or 1, and a nonzero value reads as true.
Result<Profile> readRow(const sql::Statement& st) {
  Profile p;
  int i = 0;
  p.id = st.text(i++);
  p.name = st.text(i++);
  p.kind = st.text(i++);
  p.host = st.text(i++);
  p.user = st.text(i++);
  p.port = st.integer(i++);
  p.keyPath = st.text(i++);
  p.workingDirectory = st.text(i++);
  p.serialDevice = st.text(i++);
  p.baudRate = st.integer(i++);
  p.dataBits = st.integer(i++);
  p.stopBits = st.integer(i++);
  p.parity = st.text(i++);
  p.flowControl = st.text(i++);
  p.group = st.text(i++);
  p.favorite = st.integer(i++) != 0;
  auto route = decodeRoute(st.text(i++));
  // p.id was read from column 0 above, so the message can name the damaged row.
  if (!route.ok()) return Error::wrap(fmt::format("rota inválida no perfil {}", p.id), route.error());
  p.jumpHosts = std::move(*route);
  p.jumpHostsSet = true;
  p.serialDTR = st.integer(i++) != 0;
  p.serialRTS = st.integer(i++) != 0;
  p.serialIdentity = st.text(i++);
  p.telnetEnter = st.text(i++);
  p.rdpSize = st.text(i++);
  p.rdpClipboard = st.integer(i++) != 0;
  p.localShell = st.text(i++);
  return p;
}

}  // namespace

Error Store::closed() { return Error("profile store is closed"); }

// Needs neither the lock nor the database, so a batch with an invalid profile is refused before a
// transaction starts. The position in the message counts from 1: a failure at index 1 reads
// "perfil 2".
Result<std::vector<Profile>> Store::prepareNew(const std::vector<Profile>& profiles) {
  std::vector<Profile> out;
  out.reserve(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    Profile p = profiles[i];
    // Replaces an id the caller supplied, so an imported profile becomes a new row instead of
    // colliding with the one it was copied from.
    p.id = NewID();
    auto n = Normalized(p);
    if (!n.ok()) return Error::wrap(fmt::format("perfil {}", i + 1), n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

Status Store::insertNew(const std::vector<Profile>& profiles) {
  cache_.reset();
  // One statement for the whole batch: preparing it anew for every row would cost more than the
  // inserts themselves.
  auto st = sql::Statement::prepare(db_, plainInsertSQL());
  if (!st.ok()) return st.error();
  for (const auto& p : profiles) {
    KV_TRY(bindProfile(*st, p));
    KV_TRY(st->run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
  }
  return {};
}

Result<std::shared_ptr<const std::vector<Profile>>> Store::ListShared() {
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  // Callers share one immutable vector. A later cache_.reset() drops the store's reference alone,
  // so a list already handed out stays valid and unchanged.
  if (cache_) return cache_;
  auto st = sql::Statement::prepare(db_, selectSQL());
  if (!st.ok()) return st.error();
  auto out = std::make_shared<std::vector<Profile>>();
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto p = readRow(*st);
    if (!p.ok()) return p.error();
    out->push_back(std::move(*p));
  }
  // Set after the last row has been read, so a listing that fails midway is not kept and the next
  // call reads the table again.
  cache_ = std::move(out);
  return cache_;
}

Result<std::vector<Profile>> Store::List() {
  auto all = ListShared();
  if (!all.ok()) return all.error();
  return std::vector<Profile>(**all);
}

Result<Profile> Store::Save(const Profile& profile) {
  auto p = Normalized(profile);
  if (!p.ok()) return p.error();
  if (p->id.empty()) p->id = NewID();
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  // Dropped before the write, under the same lock as the write, so no listing can refill it in
  // between. A failed save costs one extra read.
  cache_.reset();
  KV_TRY(insertOne(db_, upsertSQL(), *p));
  return p;
}

Result<std::vector<Profile>> Store::Import(const std::vector<Profile>& profiles) {
  auto prepared = prepareNew(profiles);
  if (!prepared.ok()) return prepared.error();
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  // Declared after guard, so it is destroyed first: on an early return the ROLLBACK runs while mu_
  // is still held, and no other caller's work can slip into the open transaction.
  auto tx = sql::Transaction::begin(db_);
  if (!tx.ok()) return tx.error();
  KV_TRY(insertNew(*prepared));
  KV_TRY(tx->commit());
  return prepared;
}

Status Store::Delete(std::string_view id) {
  if (id.empty()) return Error("identificador do perfil inválido");
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ == nullptr) return closed();
  cache_.reset();
  auto st = sql::Statement::prepare(db_, "DELETE FROM profiles WHERE id=?1");
  if (!st.ok()) return st.error();
  KV_TRY(st->bindText(1, id));
  // An unknown id matches no row, and the statement still finishes normally, which is why that
  // case succeeds.
  return st->run();
}

}  // namespace kv::store
