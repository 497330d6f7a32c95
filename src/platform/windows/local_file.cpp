// Windows local files for transfers: GetFileInformationByHandle (volume serial and file index) on a
// handle opened without following a reparse point, ReadFile handles, MoveFileExW, CreateHardLinkW.
#include "platform/local_file.h"

#include <windows.h>

#include <string>

namespace kv::platform {
namespace {

HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error localError(const char* op, std::string_view path, DWORD code) {
  std::string text = std::string(op) + " " + std::string(path) + ": error " + std::to_string(code);
  switch (code) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return Error::withIdentity(fserr::invalidArgument(), std::move(text));
    case ERROR_ACCESS_DENIED:
      return Error::withIdentity(fserr::permissionDenied(), std::move(text));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::withIdentity(fserr::exists(), std::move(text));
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::withIdentity(fserr::notFound(), std::move(text));
    case ERROR_DIRECTORY:
      return Error::withIdentity(fserr::notDirectory(), std::move(text));
    default:
      return Error(std::move(text));
  }
}

// FILETIME counts 100 ns steps since 1601-01-01.
std::int64_t unixNanos(const FILETIME& t) {
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kEpochDelta) * 100;
}

Result<FileInfo> infoOf(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return localError("stat", path, ::GetLastError());
  FileInfo info;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.type = FileInfo::Type::kSymlink;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileInfo::Type::kDirectory;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.type = FileInfo::Type::kRegular;
  }
  info.volume = bh.dwVolumeSerialNumber;
  info.index = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.modified = unixNanos(bh.ftLastWriteTime);
  info.permissions = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  return info;
}

}  // namespace

Result<FileInfo> lstatPath(const std::string& path) {
  const HANDLE h =
      ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return localError("lstat", path, ::GetLastError());
  auto info = infoOf(h, path);
  ::CloseHandle(h);
  return info;
}

Result<File> openForReading(const std::string& path) {
  const HANDLE h =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return localError("open", path, ::GetLastError());
  return File(fromHandle(h), path);
}

Result<FileInfo> statFile(const File& file) { return infoOf(asHandle(file.handle()), file.path()); }

Status seekFile(File& file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(asHandle(file.handle()), to, nullptr, FILE_BEGIN)) {
    return localError("seek", file.path(), ::GetLastError());
  }
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return localError("rename", to, ::GetLastError());
  }
  return {};
}

Status hardLink(const std::string& existing, const std::string& newPath) {
  if (!::CreateHardLinkW(widen(newPath).c_str(), widen(existing).c_str(), nullptr)) {
    return localError("link", newPath, ::GetLastError());
  }
  return {};
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return localError("rename", to, ::GetLastError());
  }
  return true;
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return localError("remove", path, ::GetLastError());
  return {};
}

// Windows resolves names by path; the directory handle held open keeps the directory in place.
Result<File> openForReadingAt(const Directory& dir, std::string_view name) {
  return openForReading(dir.join(name));
}

}  // namespace kv::platform
