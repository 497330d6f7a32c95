// Windows pseudo console + job object. The program runs attached to a ConPTY inside a job that
// kills every process in it when its handle closes; it is created suspended and only resumed once
// it is in the job, so it never runs outside it. A pump thread copies the console output into an
// in-memory pipe without a buffer (a slow reader holds the console back); once our side stops
// reading, the pump keeps draining and discarding so the console can always flush and close.
// ConPTY is declared from Windows 10 1809 (NTDDI_WIN10_RS5) on; older systems are refused at run
// time by checkPseudoConsoleSupport().
#if !defined(NTDDI_VERSION) || NTDDI_VERSION < 0x0A000006
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pty_process.h"
#include "util/secret.h"

namespace kv::platform {

const Error kPtyClosed = Error::sentinel("io: read/write on closed pipe");

namespace {

constexpr DWORD kMinConsoleBuild = 17763;  // Windows 10 1809

static_assert(sizeof(void*) != 8 || sizeof(STARTUPINFOEXW) == 112);

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, std::size_t len) {
  if (len == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

Error winError(std::string_view what, DWORD code) {
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  std::string text = n > 0 ? narrow(buf, n) : "Windows error " + std::to_string(code);
  return Error(std::string(what) + ": " + text);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE* out() {
    reset();
    return &h_;
  }

 private:
  HANDLE h_ = nullptr;
};

// An in-memory pipe without a buffer: write() returns once the reader has taken every byte.
class SyncPipe {
 public:
  // False when the reader has closed its side.
  bool write(const char* p, std::size_t n) {
    std::unique_lock lock(mu_);
    data_ = p;
    left_ = n;
    readable_.notify_all();
    taken_.wait(lock, [&] { return left_ == 0 || readerClosed_; });
    const bool ok = left_ == 0;
    data_ = nullptr;
    left_ = 0;
    return ok;
  }

  // Bytes; 0 at a clean end or once the reader closed; the writer's error otherwise.
  Result<std::size_t> read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return left_ > 0 || writerClosed_ || readerClosed_; });
    if (readerClosed_) return std::size_t{0};
    if (left_ > 0) {
      const std::size_t n = std::min(left_, buf.size());
      std::memcpy(buf.data(), data_, n);
      data_ += n;
      left_ -= n;
      if (left_ == 0) taken_.notify_all();
      return n;
    }
    if (writerErr_) return *writerErr_;
    return std::size_t{0};
  }

  void closeReader() {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
    readable_.notify_all();
    taken_.notify_all();
  }

  void closeWriter(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    writerErr_ = std::move(err);
    readable_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable taken_;
  const char* data_ = nullptr;
  std::size_t left_ = 0;
  bool readerClosed_ = false;
  bool writerClosed_ = false;
  std::optional<Error> writerErr_;
};

// Frees a process-thread attribute list on every way out.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }
  Status init(HPCON console) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      return winError("InitializeProcThreadAttributeList", ::GetLastError());
    }
    ready_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(HPCON), nullptr,
                                     nullptr)) {
      return winError("UpdateProcThreadAttribute", ::GetLastError());
    }
    return okStatus();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }

 private:
  std::vector<char> buf_;
  bool ready_ = false;
};

class WinPty final : public PtyProcess {
 public:
  WinPty(HPCON console, COORD size, Handle input, Handle output)
      : console_(console), size_(size), input_(std::move(input)), output_(std::move(output)) {}

  ~WinPty() override {
    closeOutput();
    killTree();
    if (process_.valid()) {
      ::WaitForSingleObject(process_.get(), INFINITE);
      process_.reset();
    }
    if (!pump_.joinable()) output_.reset();  // nobody drains: break the console's output instead
    endConsole();
    if (pump_.joinable()) pump_.join();
  }

  Status start(const PtyCommand& cmd) override;

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    return pipe_.read(buf);
  }

  Result<std::size_t> write(std::span<const char> data) override {
    {
      std::lock_guard lock(inMu_);
      if (inputClosed_) return kPtyClosed;
      ++writers_;
    }
    DWORD n = 0;
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    const BOOL ok = ::WriteFile(input_.get(), data.data(), len, &n, nullptr);
    const DWORD err = ::GetLastError();
    bool closed;
    {
      std::lock_guard lock(inMu_);
      --writers_;
      closed = inputClosed_;
      writersGone_.notify_all();
    }
    if (!ok) {
      if (closed || err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return kPtyClosed;
      return winError("write", err);
    }
    return static_cast<std::size_t>(n);
  }

  Status resize(int cols, int rows) override {
    std::lock_guard lock(conMu_);
    if (console_ == nullptr) return kPtyClosed;
    const COORD size{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
    // The size the console already has is no change to ask for (a session's first resize repeats
    // the size it was opened with; Wine 8.0's pseudo console implements no resize at all).
    if (size.X == size_.X && size.Y == size_.Y) return okStatus();
    const HRESULT hr = ::ResizePseudoConsole(console_, size);
    if (FAILED(hr)) return winError("ResizePseudoConsole", static_cast<DWORD>(hr));
    size_ = size;
    return okStatus();
  }

  Result<std::uint32_t> wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) == WAIT_FAILED) {
      const DWORD err = ::GetLastError();
      killTree();
      return winError("WaitForSingleObject", err);
    }
    DWORD code = 0;
    const BOOL got = ::GetExitCodeProcess(process_.get(), &code);
    const DWORD err = ::GetLastError();
    process_.reset();
    killTree();  // whatever the program left running in the job dies with it
    if (!got) return winError("GetExitCodeProcess", err);
    return static_cast<std::uint32_t>(code);
  }

  void killTree() override {
    std::lock_guard lock(jobMu_);
    job_.reset();  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: closing the only handle ends the tree
  }

  void closeOutput() override { pipe_.closeReader(); }

  void endConsole() override {
    HPCON console;
    {
      std::lock_guard lock(conMu_);
      console = console_;
      console_ = nullptr;
    }
    // Closing the console breaks its input pipe, which ends any write still blocked in it.
    if (console != nullptr) ::ClosePseudoConsole(console);
    std::unique_lock lock(inMu_);
    inputClosed_ = true;
    writersGone_.wait(lock, [this] { return writers_ == 0; });
    input_.reset();
  }

 private:
  void pump() {
    std::vector<char> buf(32 * 1024);
    bool readerGone = false;
    DWORD err = 0;
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(output_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        err = ::GetLastError();
        break;
      }
      if (n > 0 && !readerGone) readerGone = !pipe_.write(buf.data(), n);
    }
    output_.reset();
    if (err == ERROR_BROKEN_PIPE) {
      pipe_.closeWriter(std::nullopt);
    } else {
      pipe_.closeWriter(winError("read", err));
    }
  }

  std::mutex conMu_;
  HPCON console_;  // guarded by conMu_; nullptr once closed
  COORD size_;     // guarded by conMu_; the console's size
  std::mutex inMu_;
  std::condition_variable writersGone_;
  int writers_ = 0;           // guarded by inMu_
  bool inputClosed_ = false;  // guarded by inMu_
  Handle input_;              // our end of the console's input pipe
  Handle output_;             // our end of the console's output pipe; the pump's once started
  std::mutex jobMu_;
  Handle job_;  // guarded by jobMu_
  Handle process_;
  SyncPipe pipe_;
  std::thread pump_;
};

Status WinPty::start(const PtyCommand& cmd) {
  if (cmd.argv.empty() || process_.valid()) return Error("start: no program");
  const std::wstring program = widen(cmd.argv.front());
  std::wstring commandLine = widen(windowsCommandLine(cmd.argv));
  const std::wstring directory = widen(cmd.directory);
  std::wstring env;
  const bool ownEnvironment = cmd.environment || cmd.environmentBlock != nullptr;
  if (cmd.environmentBlock != nullptr) {
    env.assign(cmd.environmentBlock->begin(), cmd.environmentBlock->end());
  } else if (cmd.environment) {
    for (const Secret& e : *cmd.environment) {
      env += widen(e.view());
      env += L'\0';
    }
    env += L'\0';
  }
  struct Zero {
    std::wstring& s;
    ~Zero() { secureZero(s.data(), s.size() * sizeof(wchar_t)); }
  } zeroEnv{env};

  AttributeList attrs;
  {
    std::lock_guard lock(conMu_);
    KV_TRY(attrs.init(console_));
  }

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return winError("CreateJobObject", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return winError("SetInformationJobObject", ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Standard handles left empty: the program never inherits ours, which carry the IPC frames.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = attrs.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (ownEnvironment) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                        ownEnvironment ? env.data() : nullptr, directory.c_str(), &si.StartupInfo, &pi)) {
    return winError("CreateProcess", ::GetLastError());
  }
  Handle process(pi.hProcess);
  const Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return winError("start", err);
  }
  try {
    pump_ = std::thread([this] { pump(); });
  } catch (const std::system_error& e) {
    ::TerminateProcess(process.get(), 1);
    return Error(std::string("start: ") + e.what());
  }
  process_ = std::move(process);
  std::lock_guard lock(jobMu_);
  job_ = std::move(job);
  return okStatus();
}

}  // namespace

Status checkPseudoConsoleSupport() {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC proc = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (proc == nullptr) return Error("RtlGetVersion unavailable");
  // The true version: GetVersionEx answers what the application manifest claims to support.
  const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(proc));
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion(&info) != 0) return Error("RtlGetVersion failed");
  if (info.dwBuildNumber < kMinConsoleBuild) return Error("ConPTY requer Windows 10 versão 1809 ou posterior");
  return okStatus();
}

Result<std::unique_ptr<PtyProcess>> openPty(int cols, int rows) {
  // The console-side ends close when this returns, on every way out: the console keeps copies.
  Handle inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(inRead.out(), inWrite.out(), nullptr, 0)) return winError("CreatePipe", ::GetLastError());
  if (!::CreatePipe(outRead.out(), outWrite.out(), nullptr, 0)) return winError("CreatePipe", ::GetLastError());
  HPCON console = nullptr;
  const COORD size{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
  const HRESULT hr = ::CreatePseudoConsole(size, inRead.get(), outWrite.get(), 0, &console);
  if (FAILED(hr)) return winError("CreatePseudoConsole", static_cast<DWORD>(hr));
  return std::unique_ptr<PtyProcess>(std::make_unique<WinPty>(console, size, std::move(inWrite), std::move(outRead)));
}

Result<std::string> homeDirectory() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return Error("%userprofile% is not defined");
  return narrow(buf, n);
}

bool isRegularFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Result<std::string> systemDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return winError("GetSystemDirectory", ::GetLastError());
    if (n < buf.size()) return narrow(buf.data(), n);
    buf.resize(n);
  }
}

Result<std::string> programFilesDirectory() {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return winError("SHGetKnownFolderPath", static_cast<DWORD>(hr));
  }
  std::string out = narrow(path, std::wcslen(path));
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace kv::platform
