// Windows local endpoint: a named pipe per user and data directory, created with an owner-only DACL
// (ownerOnlySddl), local clients only, the first instance ours alone (a squatter's pipe makes the
// creation fail rather than be joined). Both sides compare the peer process's user SID with their
// own. The lock is a file in the data directory held with LockFileEx (waiting).
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "platform/local_endpoint.h"

#include <memory>
#include <vector>

#include "platform/windows/local_stat.h"

namespace kv::platform {
namespace {

using windows::widen;

// Connects processes of one user through a named pipe. localEndpoint derives the pipe name and
// lock path, StartLock gives one process at a time an exclusive hold on that lock, listenLocal
// creates the first pipe instance, and connectLocal opens it from the client side. acceptLocal
// turns the waiting instance into the connection and puts a new one in the caller's listener
// variable. Returned LocalHandle values are raw handles owned by the caller, to be given to
// closeLocal. Both ends go through sameUser before a connection is handed out.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

Error winError(const std::string& what, DWORD code) { return Error(what + ": error " + std::to_string(code)); }

// The first query only learns the size, the second fills the buffer. The result starts with a
// TOKEN_USER whose Sid points into the same buffer, so the vector must outlive any use of that
// pointer. An empty vector means some step failed.
std::vector<BYTE> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

std::string ourSid() {
  const auto user = tokenUser(::GetCurrentProcess());
  if (user.empty()) return {};
  LPWSTR text = nullptr;
  // The text form, such as S-1-5-18, is allocated by the system and must be freed with LocalFree
  // after copying.
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) out += static_cast<char>(*p);  // SIDs are ASCII
  ::LocalFree(text);
  return out;
}

// Any failed lookup counts as a different user, including a process that has already exited.
// OpenProcess signals failure with null, so the plain pointer test is enough here.
bool sameUser(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const auto theirs = tokenUser(process.get());
  const auto ours = tokenUser(::GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

HANDLE asHandle(LocalHandle h) { return reinterpret_cast<HANDLE>(h); }

// One pipe instance waiting for its client.
Result<HANDLE> createInstance(const std::string& name, bool first) {
  // The SID is needed for the descriptor that limits the pipe to its owner; without it no pipe is
  // created.
  const std::string sid = ourSid();
  if (sid.empty()) return winError("ler a identidade do usuário", ::GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(ownerOnlySddl(sid)).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return winError("montar a proteção do pipe", ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Only the listener's first instance may claim the name. Later ones are made while an earlier
  // instance still exists, so with the first-instance flag they would fail.
  const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const HANDLE h = ::CreateNamedPipeW(widen(name).c_str(), open,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      PIPE_UNLIMITED_INSTANCES, 256 * 1024, 256 * 1024, 0, &sa);
  // Saved at once, because LocalFree may change the last error.
  const DWORD code = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return winError("criar o pipe " + name, code);
  return h;
}

}  // namespace

Result<LocalEndpoint> localEndpoint(const std::string& dataDir) {
  const std::string sid = ourSid();
  if (sid.empty()) return winError("ler a identidade do usuário", ::GetLastError());
  LocalEndpoint ep;
  // The name depends on both the user and the data directory, so the same inputs lead server and
  // client to the same pipe.
  ep.path = pipeName(sid, endpointKey(dataDir));
  ::CreateDirectoryW(widen(dataDir).c_str(), nullptr);
  ep.lock = dataDir + "\\mux.lock";
  return ep;
}

// Waits until the current holder lets go, since LOCKFILE_FAIL_IMMEDIATELY is not set. Read and
// write sharing lets a second process open the file and queue on the lock instead of failing at
// the open. Only the byte at offset 0 is locked.
Result<StartLock> StartLock::acquire(const LocalEndpoint& ep) {
  const HANDLE h =
      ::CreateFileW(widen(ep.lock).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("abrir " + ep.lock, ::GetLastError());
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return winError("travar " + ep.lock, code);
  }
  return StartLock(reinterpret_cast<std::intptr_t>(h));
}

// Closing the handle gives up the lock. The -1 marks it as released, so a second call does
// nothing.
void StartLock::release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

// The lock file itself stays on disk, ready for the next acquire.
void StartLock::retire(const LocalEndpoint&) { release(); }

// A named pipe has no stale name to replace: it vanishes with the last handle of its server.
Result<LocalHandle> listenLocal(const LocalEndpoint& ep) {
  auto h = createInstance(ep.path, true);
  if (!h) return h.error();
  return reinterpret_cast<LocalHandle>(*h);
}

// Blocks until a client arrives. On success the old listener handle is returned as the connection,
// and listener holds the instance for the next call. peerPid may be null and is written only once
// the client has passed the user check.
Result<LocalHandle> acceptLocal(const LocalEndpoint& ep, LocalHandle& listener, std::int64_t* peerPid) {
  const HANDLE instance = asHandle(listener);
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return winError("criar evento", ::GetLastError());
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  // An overlapped connect normally returns zero with ERROR_IO_PENDING, and the wait below finishes
  // it. ERROR_PIPE_CONNECTED means a client came in between the creation of the instance and this
  // call, which is a success with nothing to wait for.
  if (!::ConnectNamedPipe(instance, &ov)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      if (!::GetOverlappedResult(instance, &ov, &ignored, TRUE)) return winError("aceitar conexão", ::GetLastError());
    } else if (code != ERROR_PIPE_CONNECTED) {
      return winError("aceitar conexão", code);
    }
  }
  // The next client gets a fresh instance; this one is the connection from now on.
  auto next = createInstance(ep.path, false);
  if (!next) return next.error();
  // Replaced before the client is checked, so turning one away still leaves the caller a working
  // listener. Creating the new instance before the old one can close also keeps the pipe name in
  // existence throughout.
  listener = reinterpret_cast<LocalHandle>(*next);
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(instance, &pid) || !sameUser(pid)) {
    ::DisconnectNamedPipe(instance);
    ::CloseHandle(instance);
    return kForeignPeer();
  }
  if (peerPid != nullptr) *peerPid = pid;
  return reinterpret_cast<LocalHandle>(instance);
}

Result<LocalHandle> connectLocal(const LocalEndpoint& ep) {
  const std::wstring name = widen(ep.path);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // SECURITY_IDENTIFICATION lets the server learn who the client is but not act with its rights,
    // which matters because the server is checked only after the open.
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return kNoServer();
    // Busy: the server is there and makes the next instance as it accepts this one's client.
    if (code == ERROR_PIPE_BUSY && ::WaitNamedPipeW(name.c_str(), 10000)) continue;
    // For a busy pipe the code worth reporting is that of the failed 10-second wait, not
    // ERROR_PIPE_BUSY. A wait that succeeds only means an instance was free for a moment; another
    // client may take it first, hence the loop.
    return winError("conectar a " + ep.path, code == ERROR_PIPE_BUSY ? ::GetLastError() : code);
  }
  ULONG pid = 0;
  // The name alone does not prove who created the pipe, so the server's process is checked before
  // the handle is returned.
  if (!::GetNamedPipeServerProcessId(h, &pid) || !sameUser(pid)) {
    ::CloseHandle(h);
    return kForeignPeer();
  }
  return reinterpret_cast<LocalHandle>(h);
}

// There is no file behind a pipe name, so nothing is left to delete.
void removeLocal(const LocalEndpoint&) {}

void closeLocal(LocalHandle h) {
  // Both 0 and -1 stand for no handle and are ignored.
  if (h != -1 && h != 0) ::CloseHandle(asHandle(h));
}

}  // namespace kv::platform
