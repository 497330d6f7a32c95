// What the Windows local-file calls share: UTF-8 paths widened, a Win32 error turned into an Error
// with its fserr identity, and a handle's file information turned into a FileInfo.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/local_file.h"

namespace kv::platform::windows {

// Holds the conversions that sit between the portable file types and Win32. Error codes become
// identities callers can test without knowing Windows, and raw handle information becomes a
// FileInfo with one 64-bit index, one 64-bit size and a Unix time. The functions keep no state and
// leave the handles they are given open.
inline HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// The explicit length keeps the terminator out of the count, so the two UTF-8 bytes of "é" give n
// = 1. Empty input returns early because the system call rejects a length of 0; a failed
// conversion gives an empty string.
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Several codes share an identity, for example a missing file and a missing parent directory are
// both notFound. Codes not listed keep their number in the text but carry no identity. The code is
// passed in, so the caller must fetch it before another call changes it.
inline Error localError(const char* op, std::string_view path, DWORD code) {
  std::string text = std::string(op) + " " + std::string(path) + ": error " + std::to_string(code);
  switch (code) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NOT_SUPPORTED:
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
inline std::int64_t unixNanos(const FILETIME& t) {
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  // The delta is 1970-01-01 in ticks. One second later is 116444736010000000, which leaves
  // 10000000 ticks, or 1000000000 ns; earlier times come out negative.
  return (ticks - kEpochDelta) * 100;
}

inline Result<FileInfo> infoOf(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return localError("stat", path, ::GetLastError());
  FileInfo info;
  // Tested first because a link to a directory can carry both attributes and must count as a link.
  // A device matches no branch and keeps the type FileInfo starts with.
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.type = FileInfo::Type::kSymlink;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileInfo::Type::kDirectory;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.type = FileInfo::Type::kRegular;
  }
  info.volume = bh.dwVolumeSerialNumber;
  // Each high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  info.index = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.modified = unixNanos(bh.ftLastWriteTime);
  // Only the read-only attribute is reflected, as 0444 or 0666; access lists play no part.
  info.permissions = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  return info;
}

}  // namespace kv::platform::windows
