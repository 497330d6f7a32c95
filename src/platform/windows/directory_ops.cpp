// Windows work through an open directory: NtCreateFile relative to the directory handle (never
// following a reparse point) for lstat and for the hard link (FileLinkInformation with the
// directory as root), and nameless files as private files opened delete-on-close whose name is
// removed at once with POSIX semantics.
#include "platform/directory_ops.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/local_stat.h"

namespace kv::platform {
namespace {

using windows::asHandle;
using windows::infoOf;
using windows::localError;
using windows::widen;

// Opens `name` relative to `dir` without following a reparse point; the NTSTATUS.
NTSTATUS openRelative(HANDLE dir, std::wstring& name, ACCESS_MASK access, ULONG options, HANDLE* out) {
  UNICODE_STRING us;
  us.Buffer = name.data();
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// FILE_LINK_INFORMATION as NtSetInformationFile takes it (class 11): the new name relative to
// RootDirectory.
struct LinkInformation {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
constexpr int kFileLinkInformation = 11;

using SetInformationFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// Removes the name of the open file at once (POSIX semantics); older volumes keep it until the
// last handle closes, which delete-on-close then removes.
void removeNameNow(HANDLE h) {
  FILE_DISPOSITION_INFO_EX info{};
  info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  // FileDispositionInfoEx (21); the headers name it only for newer targets.
  (void)::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &info, sizeof info);
}

}  // namespace

Result<FileInfo> statDirectory(const Directory& dir) { return infoOf(asHandle(dir.handle()), dir.path()); }

Result<FileInfo> lstatAt(const Directory& dir, std::string_view name) {
  const std::string path = dir.join(name);
  std::wstring wname = widen(name);
  if (wname.empty()) return localError("lstat", path, ERROR_INVALID_NAME);
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(asHandle(dir.handle()), wname, FILE_READ_ATTRIBUTES, 0, &h);
  if (!NT_SUCCESS(status)) return localError("lstat", path, ::RtlNtStatusToDosError(status));
  auto info = infoOf(h, path);
  ::CloseHandle(h);
  return info;
}

Status hardLinkAt(const Directory& dir, std::string_view existing, std::string_view newName) {
  const std::string path = dir.join(newName);
  std::wstring from = widen(existing);
  const std::wstring to = widen(newName);
  if (from.empty() || to.empty()) return localError("link", path, ERROR_INVALID_NAME);
  HANDLE h = nullptr;
  NTSTATUS status = openRelative(asHandle(dir.handle()), from, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, &h);
  if (!NT_SUCCESS(status)) return localError("link", path, ::RtlNtStatusToDosError(status));
  auto set = reinterpret_cast<SetInformationFile>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
  if (set == nullptr) {
    ::CloseHandle(h);
    return localError("link", path, ERROR_NOT_SUPPORTED);
  }
  std::vector<unsigned char> buffer(sizeof(LinkInformation) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<LinkInformation*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = asHandle(dir.handle());
  info->FileNameLength = static_cast<ULONG>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  status = set(h, &io, info, static_cast<ULONG>(buffer.size()), kFileLinkInformation);
  ::CloseHandle(h);
  if (!NT_SUCCESS(status)) return localError("link", path, ::RtlNtStatusToDosError(status));
  return {};
}

Result<File> createNamelessFile(const Directory& dir, std::string_view name) { return createUnlinkedFile(dir, name); }

Result<File> createUnlinkedFile(const Directory& dir, std::string_view name) {
  auto file = createPrivateFile(dir.handle(), dir.path(), name);
  if (!file) return file.error();
  // Delete-on-close through a second handle: the file goes with the last handle even where the
  // name cannot be removed at once.
  std::wstring wname = widen(name);
  HANDLE closer = nullptr;
  const NTSTATUS status =
      openRelative(asHandle(dir.handle()), wname, DELETE, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, &closer);
  if (!NT_SUCCESS(status)) {
    (void)file->close();
    (void)removeFileAt(dir.handle(), dir.path(), name);
    return localError("remove", dir.join(name), ::RtlNtStatusToDosError(status));
  }
  removeNameNow(closer);
  ::CloseHandle(closer);
  return file;
}

Result<File> createLinkableFile(const Directory& dir) {
  return localError("open", dir.join("(nameless)"), ERROR_NOT_SUPPORTED);
}

Status linkNamelessFile(const File&, const Directory& dir, std::string_view name) {
  return localError("link", dir.join(name), ERROR_NOT_SUPPORTED);
}

}  // namespace kv::platform
