// An exclusive lock between processes on a lock file: the file's first byte is locked for writing
// without waiting (POSIX: an open-file-description lock, so two opens in one process also
// conflict; Windows: LockFileEx). The lock lasts until release() or destruction.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace kv::platform {

class FileLock {
 public:
  // Opens or creates `path` for reading and writing (owner read/write when created) and locks it.
  // Held by someone else: an error with the identity held(); the file is closed again.
  static Result<FileLock> acquire(const std::string& path);

  static const Error& held() {
    static const Error e = Error::sentinel("lock held by another process");
    return e;
  }

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool locked() const { return handle_ != -1; }
  // Closes the lock file, which releases the lock. Harmless when already released.
  void release();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // descriptor or HANDLE
};

}  // namespace kv::platform
