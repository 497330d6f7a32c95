// runHidden on Windows: CreateProcess with no window (CREATE_NO_WINDOW, SW_HIDE), no inherited
// handles and a Unicode environment block of exactly the given entries, inside a job object that
// kills whatever is left when the run ends.
#include "platform/process.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/pty_process.h"

namespace kv::platform {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error winError(std::string_view what, DWORD code) {
  return Error(std::string(what) + ": Windows error " + std::to_string(code));
}

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

constexpr DWORD kPollMs = 50;

}  // namespace

Result<std::uint32_t> runHidden(Context& ctx, const HiddenCommand& cmd) {
  if (auto err = ctx.err()) return *err;
  if (cmd.argv.empty()) return Error("start: no program");
  const std::wstring program = widen(cmd.argv.front());
  std::wstring commandLine = widen(windowsCommandLine(cmd.argv));
  const std::wstring directory = widen(cmd.directory);
  std::wstring env;
  for (const Secret& e : cmd.environment) {
    env += widen(e.view());
    env += L'\0';
  }
  env += L'\0';
  struct Zero {
    std::wstring& s;
    ~Zero() { secureZero(s.data(), s.size() * sizeof(wchar_t)); }
  } zeroEnv{env};

  OwnedHandle job{::CreateJobObjectW(nullptr, nullptr)};
  if (job.h == nullptr) return winError("CreateJobObject", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return winError("SetInformationJobObject", ::GetLastError());
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;  // no standard handles: none of ours
  si.wShowWindow = SW_HIDE;
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, env.data(),
                        directory.c_str(), &si, &pi)) {
    return winError("CreateProcess", ::GetLastError());
  }
  OwnedHandle process{pi.hProcess};
  const OwnedHandle thread{pi.hThread};
  if (!::AssignProcessToJobObject(job.h, process.h) || ::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    return winError("start", err);
  }
  for (;;) {
    const DWORD w = ::WaitForSingleObject(process.h, kPollMs);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) {
      const DWORD err = ::GetLastError();
      ::TerminateJobObject(job.h, 1);
      ::WaitForSingleObject(process.h, INFINITE);
      return winError("WaitForSingleObject", err);
    }
    if (ctx.done()) {
      ::TerminateJobObject(job.h, 1);
      ::WaitForSingleObject(process.h, INFINITE);
      return *ctx.err();
    }
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) return winError("GetExitCodeProcess", ::GetLastError());
  return static_cast<std::uint32_t>(code);
}

}  // namespace kv::platform
