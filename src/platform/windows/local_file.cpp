// Windows local files for transfers: GetFileInformationByHandle (volume serial and file index) on a
// handle opened without following a reparse point, ReadFile handles, MoveFileExW, CreateHardLinkW.
#include "platform/local_file.h"

#include <windows.h>

#include <string>

#include "platform/windows/local_stat.h"

namespace kv::platform {
namespace {

using windows::asHandle;
using windows::infoOf;
using windows::localError;
using windows::widen;

// Gives the transfer code its file operations by path and by open File. Every call widens its
// UTF-8 path, makes one main system call and turns a failure into an Error through localError, so
// callers can react to identities such as exists or notFound. lstatPath and statFile both fill a
// FileInfo through infoOf, which lets the file behind a name be compared with the one already
// open.
NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

}  // namespace

Result<FileInfo> lstatPath(const std::string& path) {
  // Backup semantics is what allows a directory to be opened. Combined with the reparse flag it
  // makes a link report itself, as kSymlink, and not its target.
  const HANDLE h =
      ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return localError("lstat", path, ::GetLastError());
  auto info = infoOf(h, path);
  ::CloseHandle(h);
  return info;
}

Result<File> openForReading(const std::string& path) {
  // Links are followed here, unlike in lstatPath. Sharing delete lets others rename or remove the
  // file while it is being read.
  const HANDLE h =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return localError("open", path, ::GetLastError());
  return File(fromHandle(h), path);
}

// Asks the open handle, so the answer stays with the file being read even if its name now leads
// elsewhere.
Result<FileInfo> statFile(const File& file) { return infoOf(asHandle(file.handle()), file.path()); }

// The offset counts from the start of the file. Going past the end is not an error; a read there
// returns no bytes.
Status seekFile(File& file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(asHandle(file.handle()), to, nullptr, FILE_BEGIN)) {
    return localError("seek", file.path(), ::GetLastError());
  }
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  // Write-through holds the call until the move has reached the disk. Copying is not allowed by
  // the flags, so a move of a file to another volume fails.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return localError("rename", to, ::GetLastError());
  }
  return {};
}

Status hardLink(const std::string& existing, const std::string& newPath) {
  // CreateHardLinkW takes the new name first, the reverse of this function's parameters. A name
  // already in use fails and is not replaced.
  if (!::CreateHardLinkW(widen(newPath).c_str(), widen(existing).c_str(), nullptr)) {
    return localError("link", newPath, ::GetLastError());
  }
  return {};
}

// A taken name arrives as an error with the fserr exists identity, and the value is true whenever
// there is one.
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
  // Goes through openForReading, so a link at that name is followed.
  return openForReading(dir.join(name));
}

}  // namespace kv::platform
