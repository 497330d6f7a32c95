// A thin RAII layer over the SQLite C API for the store: prepared statements with bound
// parameters, plain execution, and a transaction that rolls back unless committed. Errors carry
// SQLite's own message text. Not thread-safe: the store serialises all use of its connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv::store::sql {

Error lastError(sqlite3* db);

// Runs one or more statements without parameters.
Status exec(sqlite3* db, const std::string& text);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view text);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status bindText(int index, std::string_view text);
  Status bindBlob(int index, std::string_view bytes);
  Status bindInt(int index, int64_t value);

  // Next row: true when a row is there, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();
  // Makes the statement ready to run again with new parameters.
  void reset();

  // Columns of the current row, numbered from 0.
  std::string text(int column) const;
  std::string blob(int column) const;
  int64_t integer(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// BEGIN on construction through begin(); ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // nullptr once finished
};

}  // namespace kv::store::sql
