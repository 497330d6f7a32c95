// The profile database schema (version 5, kept in PRAGMA user_version) and the migration of the
// older versions 1 to 4.
#pragma once

#include "util/result.h"

struct sqlite3;

namespace kv::store {

inline constexpr int kSchemaVersion = 5;

// Brings the schema up to version 5. A newer version is refused; a migration runs in one
// transaction and leaves the database as it was when it fails.
Status initialize(sqlite3* db);

// The workspace table; run after initialize.
Status createWorkspaceTable(sqlite3* db);

// Column lists of the old schema versions 1 to 4 (comma-separated, no blanks).
const char* oldColumns(int version);

}  // namespace kv::store
