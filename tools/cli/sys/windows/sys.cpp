// The front end's OS layer over Win32. The standard input reaches the waits through a loopback
// socket fed by a pump thread (started on its first read or wait), since a pipe cannot be waited
// on; the standard input's own handle stands for it in every call, so that mode changes and
// terminal checks still see the console.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/sys/windows/win.h"
#include "platform/pty_process.h"

namespace kv::cli::sys {
namespace {
// Maps the front end's portable calls onto Win32 and Winsock, turning paths and texts between
// UTF-8 and UTF-16 at each boundary. Reads, writes and waits first settle which kind of handle
// they got: standard input is swapped for its pumped socket, sockets go through Winsock, and the
// rest through file calls. Failures of reads, writes and waits are kept per thread and must be
// asked for right after the failing call; file operations return their error directly. This
// pointer is the one link to the console event handler: it lets a blocked read of standard input
// notice that the program is ending.
std::atomic<bool (*)()> gTerminating{nullptr};
}  // namespace

namespace win {

std::wstring wide(const std::string& s) {
  // The conversion call fails on a length of zero, so an empty string is answered here.
  if (s.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted: the two bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Gives the system's text for an error code, shaped to stand after "what: " in a longer message. A
// code the system has no text for becomes "erro " and its number.
std::string message(DWORD code) {
  wchar_t* buf = nullptr;
  // With the allocate flag the system makes the buffer and stores its address through the cast
  // pointer, hence LocalFree below. Ignoring inserts is needed because no arguments are supplied
  // for placeholders in the text.
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  // System texts end in a full stop and a line break, which would break up a message they are
  // embedded in.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "erro " + std::to_string(code);
  return narrow(text);
}

std::wstring commandLine(const std::vector<std::string>& argv) { return wide(platform::windowsCommandLine(argv)); }

namespace {

bool winsock() { return platform::winsockReady() == 0; }

}  // namespace

// Makes a connected pair over loopback, as Windows has no socketpair(). On success the caller owns
// both ends, and both are blocking; those who need otherwise switch their own end afterwards.
bool socketPair(SOCKET& a, SOCKET& b) {
  if (!winsock()) return false;
  // Neither this socket nor the pair can be inherited: a child holding a copy would keep the
  // connection open after our side closed it.
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  a = b = INVALID_SOCKET;
  // The port is left at 0, so the system picks a free one at bind; getsockname writes it back into
  // addr, where the connect below finds it.
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(listener, 1) == 0;
  if (ok) {
    a = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // One thread can do both sides: the connection completes into the listener's queue, so connect
    // returns before accept is called.
    ok = a != INVALID_SOCKET && ::connect(a, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  if (ok) {
    b = ::accept(listener, nullptr, nullptr);
    ok = b != INVALID_SOCKET;
  }
  if (ok) {
    // Another local program may have connected first: the accepted peer must be our own socket.
    sockaddr_in mine{}, peer{};
    int l1 = sizeof mine, l2 = sizeof peer;
    ok = ::getsockname(a, reinterpret_cast<sockaddr*>(&mine), &l1) == 0 &&
         ::getpeername(b, reinterpret_cast<sockaddr*>(&peer), &l2) == 0 && mine.sin_port == peer.sin_port &&
         mine.sin_addr.s_addr == peer.sin_addr.s_addr;
  }
  ::closesocket(listener);
  // Failure at any step after the listener exists ends here, with whatever was opened closed and
  // both outputs set to INVALID_SOCKET.
  if (!ok) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    if (b != INVALID_SOCKET) ::closesocket(b);
    a = b = INVALID_SOCKET;
    return false;
  }
  // Without this, small writes such as single keystrokes could be held back to be joined with
  // later ones.
  BOOL on = TRUE;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return true;
}

namespace {

// What one pump thread works on. It is allocated by the starter and freed by the thread, which
// also closes both members when it ends.
struct Pump {
  HANDLE file;
  SOCKET sock;
};

// A console read takes the console's mode when it starts, so the pump reads only once a key is
// there: a read started in line mode right after a question's answer would hold back the keys of
// the raw session that follows (and Ctrl+C would stop the program instead of reaching the
// session). Records that give no byte (key releases, focus, mouse, a new size) are dropped first,
// or a raw read would wait for a key with them still queued.
bool consoleInputReady(HANDLE h) {
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return true;  // no console: the read itself waits
  for (;;) {
    // A console input handle is signalled while records are queued, so this sleeps without polling
    // until something arrives.
    if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return false;
    INPUT_RECORD rec[64];
    DWORD n = 0;
    // Peeking leaves the records queued, so a key found below is still there for the ReadFile that
    // follows.
    if (!::PeekConsoleInputW(h, rec, 64, &n)) return false;
    for (DWORD i = 0; i < n; ++i) {
      const KEY_EVENT_RECORD& k = rec[i].Event.KeyEvent;
      if (rec[i].EventType == KEY_EVENT && k.bKeyDown && k.uChar.UnicodeChar != 0) return true;
    }
    if (n > 0) {
      // None of the n records peeked holds a character, so exactly that many are removed. A key
      // that arrived since the peek lies behind them and stays queued.
      if (!::ReadConsoleInputW(h, rec, n, &n)) return false;
    } else {
      ::Sleep(20);  // signalled with nothing queued (Wine's console does that): look again shortly
    }
  }
}

// Carries a file, pipe or console into a socket until the input ends or either side fails. The
// shutdown at the end is what the reader of the other socket sees as end of input, after it has
// received the bytes already sent.
DWORD WINAPI fileToSocket(void* arg) {
  std::unique_ptr<Pump> p(static_cast<Pump*>(arg));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (!consoleInputReady(p->file)) break;
    DWORD got = 0;
    if (!::ReadFile(p->file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) break;
    if (got == 0) {
      // A console gives 0 bytes for Ctrl+Z at a line's start; only a pipe's end ends the stream.
      if (::GetFileType(p->file) == FILE_TYPE_CHAR) continue;
      break;
    }
    DWORD done = 0;
    // send may take only part of the buffer, so it is repeated from where it stopped; a failed
    // send leaves done short of got and ends the pump.
    while (done < got) {
      const int n = ::send(p->sock, buf.data() + done, static_cast<int>(got - done), 0);
      if (n <= 0) break;
      done += static_cast<DWORD>(n);
    }
    if (done < got) break;
  }
  ::shutdown(p->sock, SD_SEND);
  ::closesocket(p->sock);
  ::CloseHandle(p->file);
  return 0;
}

// The opposite direction: bytes from the socket go into a file or pipe. When the socket's other
// end closes, recv gives 0 and the file handle is closed, which is how a child reading that pipe
// learns that its input is over.
DWORD WINAPI socketToFile(void* arg) {
  std::unique_ptr<Pump> p(static_cast<Pump*>(arg));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const int n = ::recv(p->sock, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    DWORD done = 0;
    // A failed write, for instance because the reader has gone, leaves done short of n and ends
    // the pump as well.
    while (done < static_cast<DWORD>(n)) {
      DWORD put = 0;
      if (!::WriteFile(p->file, buf.data() + done, static_cast<DWORD>(n) - done, &put, nullptr)) break;
      done += put;
    }
    if (done < static_cast<DWORD>(n)) break;
  }
  ::CloseHandle(p->file);
  ::closesocket(p->sock);
  return 0;
}

}  // namespace

// The thread takes over both handles, so the caller must not use or close them afterwards. Pump
// lists the file first whichever way the bytes flow, which is why the two starters fill it in
// opposite argument order.
void pumpToSocket(HANDLE from, SOCKET to, HANDLE* thread) {
  *thread = ::CreateThread(nullptr, 0, fileToSocket, new Pump{from, to}, 0, nullptr);
}

void pumpFromSocket(SOCKET from, HANDLE to, HANDLE* thread) {
  *thread = ::CreateThread(nullptr, 0, socketToFile, new Pump{to, from}, 0, nullptr);
}

// Installed and cleared by the console event code; null means there is no check to make.
void setTerminatingCheck(bool (*terminating)()) { gTerminating.store(terminating); }

HANDLE consoleIn() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so redirected input gives null here although its
  // handle is valid.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) ? h : nullptr;
}

HANDLE consoleOut() {
  // Standard error is tried second, so a command whose output is redirected to a file still finds
  // the console.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) return h;
  }
  return nullptr;
}

}  // namespace win

namespace {

// The calling thread's last failure, for interrupted(), wouldBlock() and errorText().
struct LastError {
  bool again = false;
  bool interrupted = false;
  std::string text;
};
// Kept per thread, so a failure in one thread does not overwrite what another is about to ask for.
// A successful call does not clear it: the values mean something only right after a call returned
// -1.
thread_local LastError tLast;

// Records the failure and returns the -1 that the caller passes on, so each error path is a single
// return.
long fail(bool again, std::string text, bool interrupted = false) {
  tLast.again = again;
  tLast.interrupted = interrupted;
  tLast.text = std::move(text);
  return -1;
}

Handle asHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
HANDLE asWin(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Asking for the socket type succeeds only on a socket. File, pipe and console handles share the
// same integer type, so this is what tells them apart.
bool isSocket(Handle h) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// The socket the standard input is pumped into; started on first use.
Handle stdinSocket() {
  // The start is attempted once per process. If it fails, the socket stays kNoHandle, later calls
  // do not retry, and readSome reports "sem entrada".
  static std::once_flag once;
  static Handle sock = kNoHandle;
  std::call_once(once, [] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    // The pump closes its handle when the input ends. It gets a duplicate so that the process's
    // standard handle stays usable for mode changes and console checks.
    HANDLE dup = nullptr;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return;
    }
    SOCKET mine, theirs;
    if (!win::socketPair(mine, theirs)) {
      ::CloseHandle(dup);
      return;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(mine, FIONBIO, &nonBlocking);
    HANDLE thread = nullptr;
    win::pumpToSocket(dup, theirs, &thread);
    // Closing the handle does not stop the thread; nobody waits for it.
    if (thread != nullptr) ::CloseHandle(thread);  // it lives as long as the input does
    sock = static_cast<Handle>(mine);
  });
  return sock;
}

// The handle the waits and reads use for `h`.
Handle waitable(Handle h) { return h == stdIn() && h != kNoHandle ? stdinSocket() : h; }

}  // namespace

Handle stdIn() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kNoHandle : asHandle(h);
}
Handle stdOut() { return asHandle(::GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle stdErr() { return asHandle(::GetStdHandle(STD_ERROR_HANDLE)); }

bool isTerminal(Handle h) {
  DWORD mode = 0;
  return h != kNoHandle && ::GetConsoleMode(asWin(h), &mode) != 0;
}

long readSome(Handle h, void* buf, std::size_t n) {
  // Must be settled before the next line replaces h by the socket, since only standard input
  // blocks below.
  const bool standardInput = h == stdIn() && h != kNoHandle;
  h = waitable(h);
  if (h == kNoHandle) return fail(false, "sem entrada");
  // The cap keeps the count within int, and within long, which has 32 bits on Windows. A larger
  // request is simply answered with a shorter read.
  const int len = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  if (isSocket(h)) {
    for (;;) {
      const int got = ::recv(static_cast<SOCKET>(h), static_cast<char*>(buf), len, 0);
      if (got >= 0) return got;
      const int code = ::WSAGetLastError();
      // Other sockets return at once with wouldBlock() true when they have no data.
      if (code != WSAEWOULDBLOCK || !standardInput)
        return fail(code == WSAEWOULDBLOCK, win::message(static_cast<DWORD>(code)));
      // The standard input blocks, as it does on POSIX (the waits leave its socket non-blocking);
      // a terminating event cuts the read short as a signal would.
      platform::WaitItem item{h, platform::kWaitIn, 0};
      std::string error;
      // The wait is cut into 100 ms slices so that the check below runs even when no input ever
      // comes.
      if (platform::waitHandles(&item, 1, 100, error) < 0) return fail(false, error);
      // Loaded once into a local: the pointer can be cleared from another thread between the test
      // and the call.
      auto terminating = gTerminating.load();
      if (terminating != nullptr && terminating()) return fail(false, "interrompido", true);
    }
  }
  DWORD got = 0;
  if (::ReadFile(asWin(h), buf, static_cast<DWORD>(len), &got, nullptr)) return static_cast<long>(got);
  const DWORD code = ::GetLastError();
  // A pipe whose writer has closed reports an error here; it is turned into the 0 that means end
  // of input, as read() gives on POSIX.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  return fail(false, win::message(code));
}

// May write less than asked, so callers with more to send go on from the returned count.
long writeSome(Handle h, const void* buf, std::size_t n) {
  const int len = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  if (isSocket(h)) {
    const int put = ::send(static_cast<SOCKET>(h), static_cast<const char*>(buf), len, 0);
    if (put >= 0) return put;
    const int code = ::WSAGetLastError();
    return fail(code == WSAEWOULDBLOCK, win::message(static_cast<DWORD>(code)));
  }
  DWORD put = 0;
  if (::WriteFile(asWin(h), buf, static_cast<DWORD>(len), &put, nullptr)) return static_cast<long>(put);
  return fail(false, win::message(::GetLastError()));
}

bool interrupted() { return tLast.interrupted; }
bool wouldBlock() { return tLast.again; }
std::string errorText() { return tLast.text; }

// Translates the items into platform waits and the results back. Entries without a handle or
// without events keep their place as empty waits, so index i means the same item in both arrays.
int poll(PollItem* items, std::size_t count, int timeoutMs) {
  std::vector<platform::WaitItem> waits(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Cleared before any wait, so after a failure no item still shows the result of an earlier
    // call.
    items[i].revents = 0;
    if (items[i].fd == kNoHandle || items[i].fd < 0 || items[i].events == 0) continue;
    waits[i].handle = waitable(items[i].fd);
    waits[i].events =
        ((items[i].events & kIn) ? platform::kWaitIn : 0u) | ((items[i].events & kOut) ? platform::kWaitOut : 0u);
  }
  std::string error;
  const int r = platform::waitHandles(waits.data(), waits.size(), timeoutMs, error);
  if (r < 0) return static_cast<int>(fail(false, error));
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned got = waits[i].ready;
    items[i].revents =
        static_cast<short>(((got & platform::kWaitIn) ? kIn : 0) | ((got & platform::kWaitOut) ? kOut : 0) |
                           ((got & platform::kWaitErr) ? kErr : 0) | ((got & platform::kWaitHup) ? kHup : 0) |
                           ((got & platform::kWaitInvalid) ? kInvalid : 0));
  }
  return r;
}

bool randomBytes(void* buf, std::size_t n) {
  return BCRYPT_SUCCESS(
      ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// Takes its argument by reference because _mkgmtime rewrites the fields into their normal ranges,
// such as second 60 into the next minute.
std::int64_t utcSeconds(std::tm& tm) { return static_cast<std::int64_t>(::_mkgmtime(&tm)); }
std::uint64_t processId() { return ::GetCurrentProcessId(); }
bool sharedCoreAvailable() { return false; }
const char* defaultEditor() { return "notepad"; }

// The console handle and the mode it had, kept only when the handle really was a console.
struct LineMode::Saved {
  HANDLE h;
  DWORD mode;
};

LineMode::LineMode(Handle h, bool echo) {
  DWORD mode = 0;
  if (h == kNoHandle || !::GetConsoleMode(asWin(h), &mode)) return;
  saved_.reset(new Saved{asWin(h), mode});
  // Other mode bits are kept. In Win32's values processed input is 1, line input 2 and echo 4: a
  // mode of 4 with echo off becomes 7, then 3.
  DWORD line = mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  line = echo ? (line | ENABLE_ECHO_INPUT) : (line & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  ::SetConsoleMode(asWin(h), line);
}

LineMode::~LineMode() {
  // Nothing was saved when the handle was no console, and then nothing is restored.
  if (saved_) ::SetConsoleMode(saved_->h, saved_->mode);
}

std::unique_ptr<ControllingTerminal> ControllingTerminal::open() {
  // A console standard input is read through its pump, which would otherwise race a second reader.
  const bool viaStdin = win::consoleIn() != nullptr;
  // Null stands for "use standard input" and INVALID_HANDLE_VALUE for a failed open, so the two
  // cases stay apart in the checks below.
  HANDLE in = viaStdin ? nullptr
                       : ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return nullptr;
  // CONOUT$ reaches the console even when standard output is redirected.
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    if (in != nullptr) ::CloseHandle(in);
    return nullptr;
  }
  return std::unique_ptr<ControllingTerminal>(
      new ControllingTerminal(viaStdin ? stdIn() : asHandle(in), asHandle(out)));
}

ControllingTerminal::~ControllingTerminal() {
  // When the input is the standard handle it was only borrowed and must stay open; otherwise it
  // was opened by open() and is closed here.
  if (in_ != stdIn()) ::CloseHandle(asWin(in_));
  ::CloseHandle(asWin(out_));
}

Utf8Console::Utf8Console() : savedIn_(::GetConsoleCP()), savedOut_(::GetConsoleOutputCP()) {
  // Without a console both are 0, and nothing is set or restored.
  if (savedIn_ != 0) ::SetConsoleCP(CP_UTF8);
  if (savedOut_ != 0) ::SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  // The code pages belong to the console, not to this process, so without this the shell would
  // keep UTF-8 after we exit.
  if (savedIn_ != 0) ::SetConsoleCP(savedIn_);
  if (savedOut_ != 0) ::SetConsoleOutputCP(savedOut_);
}

bool carriageReturnEndsALine() { return true; }

void stopLikeCtrlZ() {}

namespace {

std::string systemError(const std::string& what, DWORD code) { return what + ": " + win::message(code); }

std::wstring tempDirectory() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small; both fall
  // back to the current directory. Trailing separators go next, so "C:\Temp\" becomes "C:\Temp"
  // and callers add their own.
  std::wstring dir = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L".\\");
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return dir;
}

}  // namespace

Result<std::string> makeScratchDirectory(const std::string& prefix) {
  const std::string base = win::narrow(tempDirectory()) + "\\" + prefix;
  // Only a name already taken leads to another try; any other error would repeat itself and is
  // returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (!randomBytes(r, sizeof r))
      return Error("criar o diretório temporário " + base + ": fonte aleatória indisponível");
    std::string name = base;
    // Both halves of each byte are used here: 0xa7 adds "a7", and six bytes add twelve digits.
    for (unsigned char b : r) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    // The temporary directory is the user's own; what is made in it inherits its owner-only access.
    if (::CreateDirectoryW(win::wide(name).c_str(), nullptr)) return name;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Error(systemError("criar o diretório temporário " + name, code));
  }
  return Error("criar o diretório temporário " + base + ": nomes esgotados");
}

Status writeNewPrivateFile(const std::string& path, const std::string& text) {
  // CREATE_NEW makes the check for an existing name and the creation one step, so a file appearing
  // in between cannot be overwritten. The share mode of 0 keeps others from opening it until it is
  // closed.
  HANDLE h = ::CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(systemError("abrir " + path, ::GetLastError()));
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD put = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30)),
                     &put, nullptr)) {
      // The error is built before CloseHandle, which could change the thread's last error code.
      const Error e(systemError("escrever " + path, ::GetLastError()));
      ::CloseHandle(h);
      return e;
    }
    done += put;
  }
  if (!::CloseHandle(h)) return Error(systemError("fechar " + path, ::GetLastError()));
  return okStatus();
}

// Returns at most limit bytes from the start of the file. A link at the path is opened as itself
// and its target is not followed.
Result<std::string> readFileNoFollow(const std::string& path, std::size_t limit) {
  HANDLE h =
      ::CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(systemError("abrir " + path, ::GetLastError()));
  // The whole limit is allocated up front, so it sets the memory used whatever the file's size.
  // With a limit of 10 and a 5-byte file, one read gives 5, the next gives 0, and the string
  // shrinks to 5.
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    DWORD got = 0;
    if (!::ReadFile(h, out.data() + have, static_cast<DWORD>(std::min<std::size_t>(out.size() - have, 1u << 30)), &got,
                    nullptr)) {
      const Error e(systemError("ler " + path, ::GetLastError()));
      ::CloseHandle(h);
      return e;
    }
    if (got == 0) break;
    have += got;
  }
  ::CloseHandle(h);
  out.resize(have);
  return out;
}

FileStamp stampOf(const std::string& path) {
  // Asking only for attributes, with every kind of sharing, works while others have the file open.
  // Backup semantics are what allow a directory to be opened.
  HANDLE h = ::CreateFileW(win::wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A missing file and one that cannot be examined both give the empty stamp, whose exists is
  // false.
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return {};
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // Volume and file index identify the file itself, so one replaced by a rename differs even with
  // equal size and time. The time is split from 100 ns ticks: 123456789 becomes 12 s and 345678900
  // ns. It still counts from 1601, so it is good for comparing stamps, not as Unix time.
  return FileStamp{
      true,
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
      static_cast<std::int64_t>(ticks / 10'000'000),
      static_cast<std::int64_t>(ticks % 10'000'000) * 100};
}

std::vector<std::string> editorArgv(const std::string& cmd, const std::string& file) {
  // cmd.exe takes the rest of its line as typed: the editor command as the user set it, then the
  // file (a name of our own making, quoted).
  return {"cmd.exe", "/d", "/s", "/c", cmd + " \"" + file + "\""};
}

Result<int> runOnTerminal(const std::vector<std::string>& argv, const std::function<void()>& tick) {
  std::wstring line;
  if (!argv.empty() && argv[0] == "cmd.exe") {
    // cmd.exe parses its own line: /c and what follows go as they are, inside one pair of quotes.
    line = L"cmd.exe";
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) line += L" " + win::wide(argv[i]);
    // With /s, cmd.exe removes just the outer pair of quotes. The line cmd.exe /d /s /c "notepad
    // "C:\t\a.txt"" thus runs notepad "C:\t\a.txt", with the file's own quotes kept.
    if (argv.size() > 1) line += L" \"" + win::wide(argv.back()) + L"\"";
  } else {
    line = win::commandLine(argv);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Ctrl+C belongs to the editor while it runs.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  // CreateProcessW may write into the command line, so it needs the mutable buffer of a string.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    // Fetched before the handler is restored, as that call may replace the last error.
    const DWORD code = ::GetLastError();
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    return Error(systemError("iniciar o editor", code));
  }
  ::CloseHandle(pi.hThread);
  for (;;) {
    // The timeout gives tick a turn about five times a second while the editor runs. It runs on
    // this thread, so a slow tick delays noticing that the editor has closed.
    const DWORD w = ::WaitForSingleObject(pi.hProcess, 200);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(pi.hProcess);
      ::SetConsoleCtrlHandler(nullptr, FALSE);
      return Error(systemError("aguardar o editor", code));
    }
    if (tick) tick();
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(pi.hProcess, &exitCode);
  ::CloseHandle(pi.hProcess);
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  return static_cast<int>(exitCode);
}

// Errors carry only the reason, without the path, which callers have to add themselves.
Status applyLocalMode(const std::string& path, std::uint32_t mode, std::optional<std::int64_t> modified) {
  HANDLE h = ::CreateFileW(win::wide(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(win::message(::GetLastError()));
  Status result = okStatus();
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    result = Error(win::message(::GetLastError()));
  } else if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    // The link itself was opened, not its target, so a link is refused here and what it points to
    // stays untouched.
    result = Error("não é arquivo regular nem pasta");
  } else {
    // The one permission a Windows file keeps of a mode: whether the owner may write it.
    const bool directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    FILE_BASIC_INFO change{};
    // Starting from the current attributes keeps the others, such as hidden or archive, when the
    // read-only one changes.
    change.FileAttributes = info.FileAttributes;
    if (!directory) {
      // 0200 is the owner's write bit: mode 0444 lacks it and sets read-only, while 0644 has it
      // and clears read-only. Directories skip this and keep their attributes.
      if ((mode & 0200) == 0) {
        change.FileAttributes |= FILE_ATTRIBUTE_READONLY;
      } else {
        change.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      }
    }
    // An attribute value of 0 means "leave unchanged" to Windows. A file whose sole attribute was
    // read-only would come out as 0 and stay read-only.
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // The factor turns seconds into ticks after the shift to 1601: a modified time of 0, the start
    // of 1970, becomes 116444736000000000.
    if (modified) {
      // Windows counts 100 ns from 1601; the other times stay as they are (0).
      change.LastWriteTime.QuadPart = (*modified + 11'644'473'600LL) * 10'000'000LL;
    }
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change))
      result = Error(win::message(::GetLastError()));
  }
  ::CloseHandle(h);
  return result;
}

// Writes the bytes to a temporary file and renames it over the target, so readers of the path find
// either the old content or the new, not half of it.
Status replaceFile(const std::string& path, std::string_view bytes) {
  // The temporary file sits beside the target so that the rename stays within one volume.
  const std::string tmp = path + ".tmp-" + std::to_string(processId());
  HANDLE h =
      ::CreateFileW(win::wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(systemError("criar " + tmp, ::GetLastError()));
  std::string_view rest(bytes);
  while (!rest.empty()) {
    DWORD put = 0;
    if (!::WriteFile(h, rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30)), &put, nullptr) ||
        put == 0) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(win::wide(tmp).c_str());
      return Error(systemError("gravar " + tmp, code));
    }
    rest.remove_prefix(put);
  }
  // The data goes to disk before the rename, so that after a crash the name does not lead to
  // content that was never stored.
  const bool ok = ::FlushFileBuffers(h) != 0;
  // From here code carries the outcome and 0 means success. The first failure is kept: a close
  // error counts only if the flush worked.
  DWORD code = ok ? 0 : ::GetLastError();
  if (!::CloseHandle(h) && ok) code = ::GetLastError();
  // The file was opened without sharing, so it has to be closed before it can be moved.
  if (code == 0 && !::MoveFileExW(win::wide(tmp).c_str(), win::wide(path).c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = ::GetLastError();
  }
  // After a failed flush, close or move the temporary file is removed and the target keeps its old
  // content.
  if (code != 0) {
    ::DeleteFileW(win::wide(tmp).c_str());
    return Error(systemError("gravar " + path, code));
  }
  return okStatus();
}

Status makePrivateDirectory(const std::string& path) {
  if (::CreateDirectoryW(win::wide(path).c_str(), nullptr)) return okStatus();
  const DWORD code = ::GetLastError();
  // Windows gives this same code when a file, not a directory, holds the name.
  return code == ERROR_ALREADY_EXISTS ? Error("destino local já existe") : Error(win::message(code));
}

Result<std::uint32_t> permissionBits(const std::string& path, bool follow) {
  std::error_code ec;
  const auto st =
      follow ? std::filesystem::status(win::wide(path), ec) : std::filesystem::symlink_status(win::wide(path), ec);
  // The library may report a missing path through the error code or only through the type, so both
  // are checked, and the system's text stands in when there is no code.
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    return Error(ec ? ec.message() : win::message(ERROR_FILE_NOT_FOUND));
  }
  return static_cast<std::uint32_t>(st.permissions()) & 07777u;
}

Result<std::optional<std::uint64_t>> regularFileSize(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(win::wide(path), ec);
  // Tested before ec because the library may set ec for a missing path too. A missing path is an
  // empty result here, not an error.
  if (st.type() == std::filesystem::file_type::not_found) return std::optional<std::uint64_t>();
  if (ec) return Error(path + ": " + ec.message());
  if (st.type() != std::filesystem::file_type::regular) return std::optional<std::uint64_t>();
  const auto size = std::filesystem::file_size(win::wide(path), ec);
  // The file can vanish between the status call and this one, so its size is checked for errors
  // separately.
  if (ec) return Error(path + ": " + ec.message());
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(size));
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(win::wide(path), ec);
}

// An empty list means that nothing matched; nullopt means that the pattern could not be expanded
// at all.
std::optional<std::vector<std::string>> expandPattern(const std::string& pattern) {
  std::vector<std::string> out;
  const std::size_t cut = pattern.find_last_of("/\\");
  // The directory part keeps its separator: "C:\logs\*.conf" gives "C:\logs\", ready to be put
  // before each match.
  const std::string dir = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
  if (dir.find_first_of("*?[") != std::string::npos) return std::nullopt;  // only the last part may have wildcards
  if (pattern.find_first_of("*?[", dir.size()) == std::string::npos) {
    std::error_code ec;
    if (std::filesystem::exists(win::wide(pattern), ec)) out.push_back(pattern);
    return out;
  }
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(win::wide(pattern).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return out;
    return std::nullopt;
  }
  do {
    const std::wstring name = fd.cFileName;
    // In a do-while loop, continue goes to the condition, so a skipped entry still moves on to the
    // next one.
    if (name == L"." || name == L".." || name.front() == L'.') continue;  // as the shell's patterns skip dot files
    out.push_back(dir + win::narrow(name));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  // The file system promises no order, so the names are sorted to give the same result everywhere.
  std::sort(out.begin(), out.end());
  return out;
}

Account currentAccount() {
  Account a;
  wchar_t name[256 + 1];
  DWORD len = sizeof name / sizeof name[0];
  // On success len includes the terminator: a four-letter name gives 5, and the last one is
  // dropped.
  if (::GetUserNameW(name, &len) && len > 0) a.name = win::narrow(std::wstring(name, len - 1));
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) a.home = profile;
  return a;
}

// Callers have to cope with null here, just as they do for a file that does not exist.
std::unique_ptr<HeldFile> HeldFile::open(const std::string&) {
  // Even with every sharing mode granted, the rename over a file open here fails (access denied).
  return nullptr;
}

// Never made here (see open()).
HeldFile::~HeldFile() = default;
std::string HeldFile::bytesFrom(std::size_t) { return {}; }

}  // namespace kv::cli::sys
