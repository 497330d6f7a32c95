// Windows trust file: a missing file is made as a private file (a protected DACL for the current
// user only) inside its directory; every open uses FILE_FLAG_OPEN_REPARSE_POINT so a reparse point
// at the name is examined, not followed, and must be a plain disk file. FlushFileBuffers makes an
// append durable.
#include <windows.h>

#include <string>

#include "platform/known_hosts_file.h"
#include "platform/private_file.h"

namespace kv::platform {
namespace {

// Keeps a text file that is read whole and grown only at its end. preparePrivateRegularFile makes
// sure the file exists, then readRegularFile and appendAndSync each open it afresh by path, so no
// handle or position is carried between calls. All three go through openRegular for an existing
// file, which settles whether the name is acceptable before any data moves. Failures carry the
// operation, path and Win32 code, except that a name of the wrong kind gets the notRegularFile
// identity so callers can tell it apart.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error osError(const char* op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": error " + std::to_string(code));
}

Error notRegular(const std::string& path) {
  return Error::withIdentity(notRegularFile(), path + ": not a regular file");
}

// Owns one handle and closes it on every early return. closeChecked is for the success path, where
// a failing close must be reported; it clears h_ first so the destructor does not close the same
// handle again.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool closeChecked() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool plainAttributes(DWORD attrs) {
  return (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Opens an existing plain disk file without following a reparse point.
Result<HANDLE> openRegular(const std::string& path, DWORD access) {
  const std::wstring wide = widen(path);
  // Attributes are looked up before the open because CreateFileW refuses a directory without
  // backup semantics, and that would surface as a plain open error instead of notRegularFile.
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return osError("open", path, ::GetLastError());
  if (!plainAttributes(attrs)) return notRegular(path);
  const HANDLE h = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  // The name can change after the attribute lookup, so the same test is repeated on the handle,
  // which stays tied to one file.
  if (::GetFileType(h) != FILE_TYPE_DISK || ::GetFileInformationByHandle(h, &info) == 0 ||
      !plainAttributes(info.dwFileAttributes)) {
    ::CloseHandle(h);
    return notRegular(path);
  }
  return h;
}

}  // namespace

Status preparePrivateRegularFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!plainAttributes(attrs)) return notRegular(path);
    // Private files carry their DACL from creation; only prove this is still a plain file.
    auto h = openRegular(path, FILE_READ_ATTRIBUTES);
    if (!h.ok()) return h.error();
    ::CloseHandle(*h);
    return {};
  }
  const DWORD code = ::GetLastError();
  // Only a missing last component leads to creation. A missing parent directory gives a different
  // code and is returned as an error, so no directories are made here.
  if (code != ERROR_FILE_NOT_FOUND) return osError("open", path, code);
  const std::size_t cut = path.find_last_of("\\/");
  // "C:\data\hosts" splits at index 7 into "C:\data" and "hosts"; a bare "hosts" is placed in the
  // current directory, ".".
  const std::string dirPath = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  auto dir = Directory::open(dirPath);
  if (!dir.ok()) return dir.error();
  auto file = createPrivateFile(dir->handle(), dirPath, name);
  if (!file.ok()) return file.error();
  return file->close();
}

Result<std::string> readRegularFile(const std::string& path) {
  auto h = openRegular(path, GENERIC_READ);
  if (!h.ok()) return h.error();
  Handle file(*h);
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // The error is built before the Handle destructor runs, so closing the file cannot replace the
    // code being reported.
    if (::ReadFile(file.get(), buf, sizeof buf, &n, nullptr) == 0) return osError("read", path, ::GetLastError());
    // A successful read of zero bytes marks the end of the file; an empty file therefore returns
    // an empty string, not an error.
    if (n == 0) break;
    out.append(buf, n);
  }
  if (!file.closeChecked()) return osError("close", path, ::GetLastError());
  return out;
}

Status appendAndSync(const std::string& path, std::string_view data) {
  // Append access without general write access makes the system put each write at the current end
  // of the file, so no seek is needed and existing bytes are not overwritten.
  auto h = openRegular(path, FILE_APPEND_DATA | SYNCHRONIZE);
  if (!h.ok()) return h.error();
  Handle file(*h);
  while (!data.empty()) {
    DWORD n = 0;
    if (::WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr) == 0) {
      return osError("write", path, ::GetLastError());
    }
    // Drops what was accepted and loops for the rest. If a later write fails, the bytes already
    // written stay in the file.
    data.remove_prefix(n);
  }
  // The flush comes before the close because it needs the open handle; success is returned only
  // after both have worked.
  if (::FlushFileBuffers(file.get()) == 0) return osError("sync", path, ::GetLastError());
  if (!file.closeChecked()) return osError("close", path, ::GetLastError());
  return {};
}

}  // namespace kv::platform
