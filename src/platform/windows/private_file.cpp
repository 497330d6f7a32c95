// Windows private files: NtCreateFile relative to the directory handle, with a protected DACL whose
// one ACE gives the current user full access ("D:P(A;;FA;;;<SID>)"), sharing only delete, never
// following a reparse point; GetSecurityInfo on the handle proves the result (isOwnerOnlyDacl,
// which also says what counts as owner-only under Wine).
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/private_dacl.h"
#include "platform/private_file.h"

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

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (text != nullptr) ::LocalFree(text);
  return out.empty() ? "error " + std::to_string(code) : out;
}

Error fileError(const char* op, std::string_view path, DWORD code) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + systemMessage(code);
  switch (code) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return Error::withIdentity(fserr::invalidArgument(), std::move(text));
    case ERROR_ACCESS_DENIED: return Error::withIdentity(fserr::permissionDenied(), std::move(text));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Error::withIdentity(fserr::exists(), std::move(text));
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Error::withIdentity(fserr::notFound(), std::move(text));
    case ERROR_DIRECTORY: return Error::withIdentity(fserr::notDirectory(), std::move(text));
    default: return Error(std::move(text));
  }
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

template <class T>
struct LocalMemory {
  T p = nullptr;
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p != nullptr) ::LocalFree(p);
  }
};

// The SID of the user the process runs as, read from its token.
class CurrentUser {
 public:
  bool load() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer_.resize(size);
    const BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer_.data(), size, &size);
    ::CloseHandle(token);
    return ok != FALSE;
  }
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid; }

 private:
  std::vector<unsigned char> buffer_;
};

// NtCreateFile of `name` relative to `dir`; returns the NTSTATUS.
NTSTATUS openRelative(HANDLE dir, std::wstring& name, PSECURITY_DESCRIPTOR sd, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, HANDLE* out) {
  UNICODE_STRING us;
  us.Buffer = name.data();
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  return ::NtCreateFile(out, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
}

constexpr std::size_t kMaxNameChars = 32767;

// The string form of a SID, "" when it cannot be converted.
std::string sidText(PSID sid) {
  LocalMemory<char*> text;
  if (!::ConvertSidToStringSidA(sid, &text.p)) return {};
  return text.p;
}

// Wine's ntdll exports wine_get_version, Windows' never does: the sign Wine documents for
// programs that must tell it apart.
bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

Result<std::size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(asHandle(handle_), buf.data(), want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fileError("read", path_, code);
  }
  return static_cast<std::size_t>(n);
}

Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &n, nullptr)) {
      return fileError("write", path_, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

Status File::sync() {
  if (!::FlushFileBuffers(asHandle(handle_))) return fileError("sync", path_, ::GetLastError());
  return {};
}

Status File::close() {
  if (handle_ == kNoHandle) return {};
  const HANDLE h = asHandle(handle_);
  handle_ = kNoHandle;
  if (!::CloseHandle(h)) return fileError("close", path_, ::GetLastError());
  return {};
}

NativeHandle File::release() {
  const NativeHandle h = handle_;
  handle_ = kNoHandle;
  return h;
}

Result<Directory> Directory::open(const std::string& path) {
  const HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return fileError("open", path, code);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return fileError("open", path, ERROR_DIRECTORY);
  }
  return Directory(fromHandle(h), path);
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(asHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kNoHandle) ::CloseHandle(asHandle(handle_));
}

std::string Directory::join(std::string_view name) const { return joinPath(path_, name); }

// The directory keeps its inherited ACL; what it holds is protected file by file.
Status Directory::restrictToOwner() { return {}; }

Status makeDirectories(const std::string& path) {
  const std::wstring wide = widen(path);
  // Prefixes that are a drive or a UNC server/share cannot be created and may fail: only the
  // full path must exist in the end.
  for (std::size_t pos = 1; pos <= wide.size(); ++pos) {
    if (pos < wide.size() && wide[pos] != L'\\' && wide[pos] != L'/') continue;
    const std::wstring prefix = wide.substr(0, pos);
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    if (pos == wide.size() && code != ERROR_ALREADY_EXISTS) return fileError("mkdir", path, code);
  }
  return {};
}

Result<File> createPrivateFile(NativeHandle dir, std::string_view dirPath, std::string_view name) {
  const std::string path = joinPath(dirPath, name);
  std::wstring wname = widen(name);
  if (wname.empty() || wname.size() > kMaxNameChars) return fileError("open", path, ERROR_INVALID_NAME);

  CurrentUser user;
  if (!user.load()) return fileError("open", path, ::GetLastError());
  LocalMemory<wchar_t*> sidText;
  if (!::ConvertSidToStringSidW(user.sid(), &sidText.p)) return fileError("open", path, ::GetLastError());
  const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sidText.p + L")";
  LocalMemory<PSECURITY_DESCRIPTOR> sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p, nullptr)) {
    return fileError("open", path, ::GetLastError());
  }

  HANDLE h = nullptr;
  const NTSTATUS status =
      openRelative(asHandle(dir), wname, sd.p, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, FILE_SHARE_DELETE, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, &h);
  if (!NT_SUCCESS(status)) return fileError("open", path, ::RtlNtStatusToDosError(status));
  File file(fromHandle(h), path);
  if (!isPrivateFile(file.handle())) {
    (void)file.close();
    (void)removeFileAt(dir, dirPath, name);
    return fileError("open", path, ERROR_ACCESS_DENIED);
  }
  return file;
}

bool isPrivateFile(NativeHandle file) {
  CurrentUser user;
  if (!user.load()) return false;
  const std::string userSid = sidText(user.sid());
  PACL dacl = nullptr;
  LocalMemory<PSECURITY_DESCRIPTOR> sd;
  if (userSid.empty() || ::GetSecurityInfo(asHandle(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd.p) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd.p, &control, &revision)) return false;
  std::vector<DaclEntry> entries;
  if (dacl != nullptr) {
    ACL_SIZE_INFORMATION info{};
    if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace) || ace == nullptr) return false;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      DaclEntry e;
      e.type = header->AceType;
      e.flags = header->AceFlags;
      // Allowed and denied entries share one layout; other types keep no SID here and are refused.
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        e.mask = allowed->Mask;
        e.sid = sidText(reinterpret_cast<PSID>(&allowed->SidStart));
      }
      entries.push_back(std::move(e));
    }
  } else if ((control & SE_DACL_PRESENT) != 0) {
    return false;  // a null DACL lets everyone in
  }
  return isOwnerOnlyDacl(control, entries, userSid, underWine());
}

Status removeFileAt(NativeHandle dir, std::string_view dirPath, std::string_view name) {
  const std::string path = joinPath(dirPath, name);
  std::wstring wname = widen(name);
  if (wname.empty() || wname.size() > kMaxNameChars) return fileError("remove", path, ERROR_INVALID_NAME);
  HANDLE h = nullptr;
  const NTSTATUS status = openRelative(asHandle(dir), wname, nullptr, DELETE | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_OPEN_REPARSE_POINT |
                                           FILE_SYNCHRONOUS_IO_NONALERT,
                                       &h);
  if (!NT_SUCCESS(status)) return fileError("remove", path, ::RtlNtStatusToDosError(status));
  ::CloseHandle(h);
  return {};
}

// Private files carry their protection from creation; there is no mode to narrow.
Status restrictFileAt(NativeHandle, std::string_view, std::string_view) { return {}; }

}  // namespace kv::platform
