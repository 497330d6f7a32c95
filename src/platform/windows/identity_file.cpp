// Windows key files: the path is examined through a handle that does not follow reparse points,
// then opened again for reading and proven to be the same disk file (volume serial + file index).
#include "platform/identity_file.h"

#include <windows.h>

#include <memory>
#include <string>

namespace kv::platform {
namespace {

// Loads a key file into a Secret and, separately, resolves a path to the name of its final target.
// The load runs in two passes over the same name: the first handle yields attributes, size and
// file index, the second yields the bytes, and both must describe one file before anything is
// read. Each refusal in the load comes back as nullopt with no reason, while path resolution
// reports the Win32 error code. Paths enter as UTF-8 and are widened for the system calls; handles
// close themselves when their owner leaves scope.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which unique_ptr sees as a non-null pointer
// and still hands to the deleter, so both empty values are tested here. For the same reason
// callers compare with INVALID_HANDLE_VALUE instead of testing the pointer.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool plainFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The file opened for reading, checked to be a disk file that is neither a directory nor a
// reparse point.
UniqueHandle openIdentityFile(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Sharing only reads makes the open fail while another handle has write access, and keeps new
  // writers out until this handle closes.
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return nullptr;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return nullptr;
  if (!::GetFileInformationByHandle(h.get(), &info) || !plainFile(info)) return nullptr;
  return h;
}

}  // namespace

std::optional<Secret> readIdentityFile(const std::string& path) {
  const std::wstring wpath = widen(path);
  // This first look asks for attributes alone and shares everything, so it does not clash with
  // other users of the file. Backup semantics lets a directory open too, so that plainFile is what
  // turns it down.
  BY_HANDLE_FILE_INFORMATION seen{};
  {
    // Examine the name itself: attributes only, reparse points not followed.
    UniqueHandle h(::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!::GetFileInformationByHandle(h.get(), &seen) || !plainFile(seen)) return std::nullopt;
  }
  const unsigned long long size = (static_cast<unsigned long long>(seen.nFileSizeHigh) << 32) | seen.nFileSizeLow;
  if (size < 1 || size > kMaxIdentityFileSize) return std::nullopt;

  BY_HANDLE_FILE_INFORMATION info{};
  UniqueHandle file = openIdentityFile(wpath, info);
  if (!file) return std::nullopt;
  // The name may have been pointed at another file between the two opens. Volume serial and both
  // index halves must match, or the size checked above would belong to a different file.
  if (info.dwVolumeSerialNumber != seen.dwVolumeSerialNumber || info.nFileIndexHigh != seen.nFileIndexHigh ||
      info.nFileIndexLow != seen.nFileIndexLow) {
    return std::nullopt;
  }

  // The extra byte exposes growth: for a size of 400 the buffer holds 401, so a file that has
  // grown fills it and got becomes 401, while a shortened one stops below 400. Either way got
  // differs from size and the read is refused.
  std::string buf(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data() + got, static_cast<DWORD>(buf.size() - got), &n, nullptr)) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  if (failed || got != size) {
    // Part of the key may already be in the buffer, so it is wiped before the string gives its
    // memory back.
    secureZero(buf.data(), buf.size());
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(size));
  return Secret::take(buf);
}

// Leaving out FILE_FLAG_OPEN_REPARSE_POINT makes the open follow links, so the handle names the
// final target. The target must exist; a directory works as well.
Result<std::string> resolveLinks(const std::string& path) {
  UniqueHandle h(::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return Error("resolve " + path + ": error " + std::to_string(::GetLastError()));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Error("resolve " + path + ": error " + std::to_string(::GetLastError()));
    // On success n excludes the terminator and is below the buffer size; when the buffer is too
    // small n is the needed size with it. A 300-character path first returns 301 against 260, the
    // buffer grows to 302, and the next call returns 300.
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  // "\\?\C:\dir\file" → "C:\dir\file"; "\\?\UNC\server\share" → "\\server\share".
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // The UNC prefix is 8 characters and also begins with the 4-character one, so it has to be
    // tested first.
    out = L"\\\\" + out.substr(8);
  } else if (out.rfind(L"\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  return narrow(out);
}

}  // namespace kv::platform
