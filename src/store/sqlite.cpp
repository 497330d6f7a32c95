// SQLite statements, execution and transactions.
#include "store/sqlite.h"

#include <sqlite3.h>

namespace kv::store::sql {

// SQLite leaves the handle null when it cannot allocate a connection, so there is nothing to ask
// for a message. Otherwise the text describes the latest failed call on db, so it has to be read
// before the connection is used again.
Error lastError(sqlite3* db) { return Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory"); }

Status exec(sqlite3* db, const std::string& text) {
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The Error is built before sqlite3_free, because message is memory that SQLite allocated. The
    // connection's own text stands in when no message came back.
    Error err(message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return err;
  }
  return {};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return lastError(db);
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's view may end
// before step().
Status Statement::bindText(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return lastError(db_);
  }
  return {};
}

Status Statement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
  static const char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) return lastError(db_);
  return {};
}

Status Statement::bindInt(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return lastError(db_);
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return lastError(db_);
  }
}

Status Statement::run() {
  // The row flag is dropped: a statement that does produce a row counts as success here too.
  auto r = step();
  if (!r.ok()) return r.error();
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values. Clearing them turns a parameter left unbound next time
  // into NULL instead of the previous row's value.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Taken after sqlite3_column_text, which may convert the value to UTF-8 and change its length.
  // An SQL NULL gives a null pointer and so an empty string.
  const int n = sqlite3_column_bytes(stmt_, column);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<Transaction> Transaction::begin(sqlite3* db) {
  KV_TRY(exec(db, "BEGIN"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)exec(db_, "ROLLBACK");
}

Status Transaction::commit() {
  KV_TRY(exec(db_, "COMMIT"));
  // Cleared after COMMIT has succeeded; when it fails, db_ stays set and the destructor rolls
  // back.
  db_ = nullptr;
  return {};
}

}  // namespace kv::store::sql
