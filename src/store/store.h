// Store: the profiles and the front end's workspace settings in one SQLite database inside the
// private data directory. The directory is locked against a second core for the store's life.
//
// Thread-safety: every method may be called from any thread; calls run one after another on the
// single database connection (a transaction of one caller never takes in another caller's work).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "store/profile.h"
#include "util/result.h"

struct sqlite3;

namespace kv::store {

inline constexpr std::size_t kMaxWorkspaceBytes = 3 * 1024 * 1024;

class Store {
 public:
  // Makes `dir` absolute, creates it (and missing parents) with owner-only access, locks
  // "core.lock" and opens "profiles.sqlite", bringing its schema to the current version.
  static Result<std::unique_ptr<Store>> Open(std::string_view dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The absolute data directory.
  const std::string& Dir() const { return dir_; }

  // Every profile, ordered by name without regard to case, then by id. A damaged route column
  // fails the whole listing.
  Result<std::vector<Profile>> List();
  // The same list, shared and read-only. The core is the only writer of its database (the lock
  // guarantees it), so the sorted list is kept until the next change instead of being read again
  // for every page the front end asks for.
  Result<std::shared_ptr<const std::vector<Profile>>> ListShared();

  // Normalises and inserts or updates (by id) one profile; an empty id gets a new one. Returns the
  // stored profile.
  Result<Profile> Save(const Profile& profile);

  // Gives every profile a new id, normalises all, then inserts all in one transaction: either all
  // are stored or none. Returns the stored profiles.
  Result<std::vector<Profile>> Import(const std::vector<Profile>& profiles);

  // Deleting an unknown id succeeds; an empty id is refused.
  Status Delete(std::string_view id);

  // The stored settings document byte for byte, or nullopt when none was saved.
  Result<std::optional<std::string>> Workspace();

  // Stores the settings (a JSON object with "version" 1, at most 3 MiB in compact form) and adds
  // the profiles as Import does, all in one transaction. Returns the number of profiles given.
  Result<std::size_t> SaveWorkspace(std::string_view settings, const std::vector<Profile>& profiles);

  // Closes the database, then releases the lock. Later calls fail; closing again is harmless.
  void Close();

 private:
  Store(sqlite3* db, platform::FileLock lock, std::string dir);
  // New ids and normalisation for a batch; the first invalid profile fails with its position.
  static Result<std::vector<Profile>> prepareNew(const std::vector<Profile>& profiles);
  static Error closed();
  // Plain inserts; the caller holds mu_ and a transaction.
  Status insertNew(const std::vector<Profile>& profiles);

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_; nullptr after Close
  std::shared_ptr<const std::vector<Profile>> cache_;  // guarded by mu_; reset by every change
  platform::FileLock lock_;
  const std::string dir_;
};

// Length of `json` (valid JSON text) without its insignificant white space.
std::size_t compactJsonSize(std::string_view json);

}  // namespace kv::store
