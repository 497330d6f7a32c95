// Windows agent pipe: the OpenSSH agent service's pipe is trusted only when its server process is
// the running "ssh-agent" service; any other pipe only when its server runs under our own account.
#include "platform/agent.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

// Opens the pipe to a key agent and hands it over only after checking which process serves it.
// agentSocket turns the environment's value into a pipe path; dialAgent opens a path, asks the
// pipe for its server's process id, and compares that with the service manager's answer or,
// through sameAccount, compares user SIDs. The check needs an open pipe, so it sits between the
// open and the release of the handle. Failed look-ups give 0, an empty buffer or false, which end
// in a refusal or a not-found error.
static_assert(kDefaultPipeFlags == (FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION));
static_assert(kOtherPipeFlags == (FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));

// The first call only measures, the second converts. With an explicit length no terminator is
// counted: the two UTF-8 bytes of "é" give n = 1.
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

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which unique_ptr does not take for empty,
// so the deleter has to skip it.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The process id of the running "ssh-agent" service, 0 when it is not running or cannot be asked.
DWORD agentServicePID() {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  ServiceHandle svc(::OpenServiceW(scm.get(), L"ssh-agent", SERVICE_QUERY_STATUS));
  if (!svc) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                              &needed)) {
    return 0;
  }
  // A service that is starting or stopping may already or still have a process id; it counts as 0
  // here.
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

// The TokenUser record of `token`, empty on failure.
std::vector<BYTE> tokenUser(HANDLE token) {
  // The sizing call is expected to fail, leaving the needed byte count in size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

// True when process `pid` runs under the same user SID as this process.
bool sameAccount(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle theirToken(raw);
  raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle ourToken(raw);
  const auto theirs = tokenUser(theirToken.get());
  const auto ours = tokenUser(ourToken.get());
  if (theirs.empty() || ours.empty()) return false;
  // Each TOKEN_USER points to a SID inside its own buffer, so both vectors must live until
  // EqualSid returns.
  const auto* a = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  const auto* b = reinterpret_cast<const TOKEN_USER*>(ours.data());
  return ::EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

}  // namespace

std::string agentSocket() {
  // This count includes the terminator, the second call's does not: a five-character value gives n
  // = 6, then got = 5. If the value grew in between, got is at least n and the result becomes
  // empty.
  const DWORD n = ::GetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr, 0);
  if (n == 0) return agentPipeFromEnv({});
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"SSH_AUTH_SOCK", value.data(), n);
  value.resize(got < n ? got : 0);
  return agentPipeFromEnv(narrow(value));
}

Result<NativeHandle> dialAgent(Context& ctx, const std::string& path) {
  if (auto err = ctx.err()) return *err;
  const bool defaultPipe = isDefaultAgentPipe(path);
  if (defaultPipe && agentServicePID() == 0) {
    return Error::withIdentity(agenterr::notFound(), "ssh-agent service is not running");
  }
  UniqueHandle pipe(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  agentPipeFlags(path), nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE) {
    // Read before the text is built, since later calls may overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    std::string text = "open agent pipe " + path + ": error " + std::to_string(code);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return Error::withIdentity(agenterr::notFound(), std::move(text));
    }
    return Error(std::move(text));
  }
  ULONG server = 0;
  // Zero must be refused here: agentServicePID also returns 0 when the service is gone, and the
  // two would compare equal.
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server) || server == 0) return agenterr::refused();
  // The service is asked again because it may have stopped or restarted since the check before the
  // open.
  const bool trusted = defaultPipe ? server == agentServicePID() : sameAccount(server);
  if (!trusted) return agenterr::refused();
  // Ownership passes to the caller; on the earlier returns the pipe closes itself.
  return reinterpret_cast<NativeHandle>(pipe.release());
}

}  // namespace kv::platform
