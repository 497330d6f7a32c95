// Schema creation and migration of the profile database.
#include "store/schema.h"

#include <fmt/format.h>

#include <string>

#include "store/sqlite.h"

namespace kv::store {
namespace {

// Brings a profile database to the version 5 layout, keyed on SQLite's user_version. An older
// table is copied into a new one through the column list of its version, then dropped and replaced
// under the old name, all in one transaction. A current database is only checked for one late
// column. The CHECK lists repeat values accepted by normalization, so a new kind or option has to
// be added in both places.
constexpr const char* kCreateV5 =
    "CREATE TABLE profiles_v5 ("
    "id TEXT PRIMARY KEY,"
    "name TEXT NOT NULL,"
    "kind TEXT NOT NULL CHECK(kind IN ('local','ssh','serial','sftp','telnet','x11','mosh','rdp','vnc','ftp','ftps')),"
    "host TEXT NOT NULL,"
    "user TEXT NOT NULL,"
    "port INTEGER NOT NULL,"
    "key_path TEXT NOT NULL,"
    "working_directory TEXT NOT NULL,"
    "serial_device TEXT NOT NULL DEFAULT '',"
    "baud_rate INTEGER NOT NULL DEFAULT 0,"
    "data_bits INTEGER NOT NULL DEFAULT 0,"
    "stop_bits INTEGER NOT NULL DEFAULT 0,"
    "parity TEXT NOT NULL DEFAULT '',"
    "flow_control TEXT NOT NULL DEFAULT '',"
    "profile_group TEXT NOT NULL DEFAULT '',"
    "favorite INTEGER NOT NULL DEFAULT 0 CHECK(favorite IN (0,1)),"
    "jump_hosts TEXT NOT NULL DEFAULT '[]',"
    "serial_dtr INTEGER NOT NULL DEFAULT 0 CHECK(serial_dtr IN (0,1)),"
    "serial_rts INTEGER NOT NULL DEFAULT 0 CHECK(serial_rts IN (0,1)),"
    "serial_identity TEXT NOT NULL DEFAULT '',"
    "telnet_enter TEXT NOT NULL DEFAULT '' CHECK(telnet_enter IN ('','crlf','cr','lf')),"
    "rdp_size TEXT NOT NULL DEFAULT '' CHECK(rdp_size IN ('','auto','1280x720','1920x1080','fullscreen')),"
    "rdp_clipboard INTEGER NOT NULL DEFAULT 0 CHECK(rdp_clipboard IN (0,1)),"
    "local_shell TEXT NOT NULL DEFAULT ''"
    ")";

// Each list names the columns that exist in that version's table; naming a later one would make
// the SELECT fail. Columns left out take the defaults of the new table, so a version 1 row gets
// jump_hosts '[]'.
constexpr const char* kColumnsV1 = "id,name,kind,host,user,port,key_path,working_directory";
constexpr const char* kColumnsV2 =
    "id,name,kind,host,user,port,key_path,working_directory,"
    "serial_device,baud_rate,data_bits,stop_bits,parity,flow_control";
constexpr const char* kColumnsV3 =
    "id,name,kind,host,user,port,key_path,working_directory,"
    "serial_device,baud_rate,data_bits,stop_bits,parity,flow_control,"
    "profile_group,favorite,jump_hosts";
constexpr const char* kColumnsV4 =
    "id,name,kind,host,user,port,key_path,working_directory,"
    "serial_device,baud_rate,data_bits,stop_bits,parity,flow_control,"
    "profile_group,favorite,jump_hosts,"
    "serial_dtr,serial_rts,serial_identity";

Result<int64_t> queryInt(sqlite3* db, const char* text) {
  auto stmt = sql::Statement::prepare(db, text);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  // A query without a row counts as 0, the same as a stored zero.
  return *row ? stmt->integer(0) : 0;
}

}  // namespace

const char* oldColumns(int version) {
  switch (version) {
    case 1: return kColumnsV1;
    case 2: return kColumnsV2;
    case 3: return kColumnsV3;
    case 4: return kColumnsV4;
    // Version 0 also lands here, which initialize takes to mean there is no table to copy.
    default: return nullptr;
  }
}

Status initialize(sqlite3* db) {
  auto version = queryInt(db, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  // A newer layout is refused before anything is written, since its columns are unknown to this
  // code.
  if (*version > kSchemaVersion) return Error(fmt::format("versão do banco de perfis não suportada: {}", *version));
  if (*version == kSchemaVersion) {
    // Version 5 tables can exist without local_shell, so the version number alone is not enough.
    // The count is 0 or 1, and adding the column only at 0 makes repeated starts harmless.
    auto has = queryInt(db, "SELECT count(*) FROM pragma_table_info('profiles') WHERE name='local_shell'");
    if (!has.ok()) return has.error();
    if (*has == 0) KV_TRY(sql::exec(db, "ALTER TABLE profiles ADD COLUMN local_shell TEXT NOT NULL DEFAULT ''"));
    return {};
  }
  // Creation, copy, drop, rename and version change share this transaction, so a database is not
  // left half migrated with a new version number.
  auto tx = sql::Transaction::begin(db);
  if (!tx.ok()) return tx.error();
  KV_TRY(sql::exec(db, kCreateV5));
  if (const char* columns = *version >= 1 ? oldColumns(static_cast<int>(*version)) : nullptr) {
    // The same list serves as target and source, so values are matched by name and not by their
    // position in either table.
    KV_TRY(sql::exec(db, std::string("INSERT INTO profiles_v5 (") + columns + ") SELECT " + columns + " FROM profiles"));
    KV_TRY(sql::exec(db, "DROP TABLE profiles"));
  }
  // The rename needs the name profiles to be free, so it follows the drop. user_version is part of
  // the database and commits together with the tables.
  KV_TRY(sql::exec(db, "ALTER TABLE profiles_v5 RENAME TO profiles;PRAGMA user_version = 5"));
  return tx->commit();
}

Status createWorkspaceTable(sqlite3* db) {
  // The primary key together with CHECK(id=1) limits the table to a single row.
  return sql::exec(db, "CREATE TABLE IF NOT EXISTS workspace (id INTEGER PRIMARY KEY CHECK(id=1), settings BLOB NOT NULL)");
}

}  // namespace kv::store
