// Windows lock file: LockFileEx with the exclusive and fail-immediately flags on one byte at
// offset 0. Other cores may open the file (read/write sharing) to try the lock themselves.
#include <windows.h>

#include <string>

#include "platform/file_lock.h"

namespace kv::platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error lockError(const char* op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": error " + std::to_string(code));
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path) {
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lockError("open", path, ::GetLastError());
  OVERLAPPED at{};  // offset 0
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION) return Error::withIdentity(held(), "lock " + path + ": lock violation");
    return lockError("lock", path, code);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
  if (handle_ == -1) return;
  // Closing the handle drops the lock.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace kv::platform
