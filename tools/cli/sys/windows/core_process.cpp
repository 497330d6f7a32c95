// Starting and ending the core with CreateProcessW and anonymous pipes. The front end's waits
// cannot watch a pipe, so each pipe is pumped by a thread of ours to and from a loopback socket,
// and the socket is what the front end reads and writes. Only the child's ends of the pipes (and
// a copy of standard error) are inherited, through an explicit handle list.
#include "cli/core_process.h"

#include <filesystem>
#include <thread>
#include <vector>

#include "cli/sys/windows/win.h"

namespace kv::cli {

struct CoreProcess::Impl {
  HANDLE process = nullptr;
  HANDLE pumpIn = nullptr, pumpOut = nullptr;  // the two pump threads
  UniqueFd in, out;                            // the front end's sockets
  bool reaped = false;
  int code = -1;
};

namespace {

Error sysError(const std::string& what, DWORD code) { return Error(what + ": " + sys::win::message(code)); }

struct Closer {
  std::vector<HANDLE> handles;
  ~Closer() {
    for (HANDLE h : handles) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  }
};

}  // namespace

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UniqueFd::Handle CoreProcess::toCore() const { return impl_->in.get(); }
UniqueFd::Handle CoreProcess::fromCore() const { return impl_->out.get(); }

Result<std::string> coreBesideSelf() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return Error("localizar o próprio executável: " + sys::win::message(::GetLastError()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return sys::win::narrow((std::filesystem::path(self).parent_path() / L"kestrelvane-core.exe").wstring());
}

Result<std::unique_ptr<CoreProcess>> CoreProcess::start(const std::string& program, const std::string& dataDir) {
  std::vector<std::string> args{program};
  if (!dataDir.empty()) {
    args.emplace_back("--data-dir");
    args.push_back(dataDir);
  }
  std::wstring line = sys::win::commandLine(args);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Closer c;
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr;
  if (!::CreatePipe(&inR, &inW, &inherit, 0)) return sysError("criar os canais do núcleo", ::GetLastError());
  c.handles = {inR, inW};
  if (!::CreatePipe(&outR, &outW, &inherit, 0)) return sysError("criar os canais do núcleo", ::GetLastError());
  c.handles.push_back(outR);
  c.handles.push_back(outW);
  // Our ends stay ours.
  ::SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  // Standard error is shared, for the core's few start-up texts.
  HANDLE err = nullptr;
  HANDLE ownErr = ::GetStdHandle(STD_ERROR_HANDLE);
  if (ownErr != nullptr && ownErr != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), ownErr, ::GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    c.handles.push_back(err);
  } else {
    err = nullptr;
  }

  std::vector<HANDLE> pass{inR, outW};
  if (err != nullptr) pass.push_back(err);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return sysError("iniciar " + program, ::GetLastError());
  struct AttrFree {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrFree() { ::DeleteProcThreadAttributeList(a); }
  } attrFree{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, pass.data(),
                                   pass.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return sysError("iniciar " + program, ::GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // A process group of its own: Ctrl+C reaches only the front end, which ends the core in order.
  if (!::CreateProcessW(sys::win::wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    return sysError("iniciar " + program, ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  // The child holds its ends now; ours of them go, so its exit ends our reads.
  ::CloseHandle(inR);
  ::CloseHandle(outW);
  if (err != nullptr) ::CloseHandle(err);
  c.handles.clear();

  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  SOCKET toMine, toPump, fromMine, fromPump;
  const bool toOk = sys::win::socketPair(toMine, toPump);
  const bool fromOk = toOk && sys::win::socketPair(fromMine, fromPump);
  if (!fromOk) {
    const DWORD why = static_cast<DWORD>(::WSAGetLastError());
    if (toOk) {
      ::closesocket(toMine);
      ::closesocket(toPump);
    }
    ::CloseHandle(inW);
    ::CloseHandle(outR);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    return Error("criar os canais do núcleo: " + sys::win::message(why));
  }
  sys::win::pumpFromSocket(toPump, inW, &impl->pumpIn);
  sys::win::pumpToSocket(outR, fromPump, &impl->pumpOut);
  u_long nonBlocking = 1;
  ::ioctlsocket(toMine, FIONBIO, &nonBlocking);
  ::ioctlsocket(fromMine, FIONBIO, &nonBlocking);
  impl->in.reset(static_cast<UniqueFd::Handle>(toMine));
  impl->out.reset(static_cast<UniqueFd::Handle>(fromMine));
  return std::unique_ptr<CoreProcess>(new CoreProcess(std::move(impl)));
}

CoreProcess::~CoreProcess() {
  if (!impl_->reaped) finish();
}

int CoreProcess::finish(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  if (m.reaped) return m.code;
  m.in.reset();  // the input pump sees the end and closes the core's input
  const auto deadline = std::chrono::steady_clock::now() + grace;
  char buf[65536];
  for (;;) {
    if (::WaitForSingleObject(m.process, 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      m.code = ::GetExitCodeProcess(m.process, &code) ? static_cast<int>(code) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::TerminateProcess(m.process, 1);
      ::WaitForSingleObject(m.process, INFINITE);
      m.code = -1;
      break;
    }
    // Keep its output moving so a core blocked on writing can reach its end.
    if (m.out.valid()) {
      sys::PollItem p{m.out.get(), sys::kIn, 0};
      sys::poll(&p, 1, 10);
      long n;
      while ((n = sys::readSome(m.out.get(), buf, sizeof buf)) > 0) {
      }
      if (n == 0) m.out.reset();
    } else {
      ::WaitForSingleObject(m.process, 5);
    }
  }
  m.out.reset();
  // Both pumps end now: our sockets are closed and so is the core's side of its pipes, unless a
  // program it started still holds its output; that read is cancelled.
  for (HANDLE t : {m.pumpIn, m.pumpOut}) {
    if (t == nullptr) continue;
    if (::WaitForSingleObject(t, 2000) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(t);
      ::WaitForSingleObject(t, 2000);
    }
    ::CloseHandle(t);
  }
  ::CloseHandle(m.process);
  m.reaped = true;
  return m.code;
}

}  // namespace kv::cli
