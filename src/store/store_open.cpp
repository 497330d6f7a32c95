// Opening and closing the store: the data directory, its lock and the database file.
#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "platform/private_file.h"
#include "privatefile/privatefile.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kv::store {
namespace {

constexpr const char* kInvalidDataDir = "diretório de dados inválido";
constexpr const char* kLockName = "core.lock";
constexpr const char* kDatabaseName = "profiles.sqlite";

Result<std::string> absoluteDir(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) return Error(kInvalidDataDir);
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // drop a trailing separator
  return p.string();
}

}  // namespace

Store::Store(sqlite3* db, platform::FileLock lock, std::string dir)
    : db_(db), lock_(std::move(lock)), dir_(std::move(dir)) {}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(std::string_view dirArg) {
  auto dir = absoluteDir(dirArg);
  if (!dir.ok()) return dir.error();
  if (Status made = platform::makeDirectories(*dir); !made.ok()) {
    return made.error().is(platform::fserr::notDirectory()) ? Error(kInvalidDataDir) : made.error();
  }
  auto root = platform::Directory::open(*dir);
  if (!root.ok()) return root.error().is(platform::fserr::notDirectory()) ? Error(kInvalidDataDir) : root.error();
  KV_TRY(root->restrictToOwner());

  auto lock = platform::FileLock::acquire(root->join(kLockName));
  if (!lock.ok()) {
    if (lock.error().is(platform::FileLock::held())) return Error("outro núcleo usa este diretório de dados");
    return lock.error();
  }
  // From here on the Store owns the lock and the connection, so every failure releases both.
  std::unique_ptr<Store> store(new Store(nullptr, std::move(*lock), *dir));

  // A new database file is made private before SQLite writes anything into it.
  if (auto created = privatefile::Create(*root, kDatabaseName); !created.ok()) {
    if (!created.error().is(platform::fserr::exists())) return created.error();
  }
  const std::string path = root->join(kDatabaseName);
  const int rc = sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return sql::lastError(store->db_);
  KV_TRY(initialize(store->db_));
  KV_TRY(createWorkspaceTable(store->db_));
  KV_TRY(platform::restrictFileAt(root->handle(), root->path(), kDatabaseName));
  return store;
}

void Store::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (db_ != nullptr) {
    // Every statement is finalised when its call returns, so the close cannot be refused.
    sqlite3_close(db_);
    db_ = nullptr;
  }
  lock_.release();
}

}  // namespace kv::store
