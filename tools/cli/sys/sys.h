// The front end's own OS layer: standard streams, waits, terminal line mode, random bytes, UTC
// time, and the few file and process operations of the commands. The rest of tools/cli includes no
// OS header. POSIX: descriptors, poll(), termios, fork/exec. Windows: handles (the standard input
// and the core's pipes reach the waits as loopback sockets fed by pump threads, since no wait
// function can watch an anonymous pipe), the console API and CreateProcessW.
//
// Calls that fail like read(2) return -1 and leave their reason for interrupted(), wouldBlock()
// and errorText(), which look at the calling thread's last failure only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wait/os_wait.h"
#include "util/result.h"

namespace kv::cli::sys {

using Handle = platform::OsHandle;
inline constexpr Handle kNoHandle = platform::kNoOsHandle;

// The standard streams as handles the functions below take.
Handle stdIn();
Handle stdOut();
Handle stdErr();
bool isTerminal(Handle h);

long readSome(Handle h, void* buf, std::size_t n);
long writeSome(Handle h, const void* buf, std::size_t n);
bool interrupted();
bool wouldBlock();
std::string errorText();

enum PollEvents : short { kIn = 1, kOut = 2, kErr = 4, kHup = 8, kInvalid = 16 };
struct PollItem {
  Handle fd = kNoHandle;  // kNoHandle (or any negative value): ignored
  short events = 0;
  short revents = 0;
};
// poll(2) over `items`: the number of ready items, 0 on timeout, -1 on failure (interrupted()
// after a signal).
int poll(PollItem* items, std::size_t count, int timeoutMs);

// Fills `buf` from the system's random source; false when there is none.
bool randomBytes(void* buf, std::size_t n);
// The calendar time `tm` (UTC, normalised like timegm) as seconds since the epoch.
std::int64_t utcSeconds(std::tm& tm);
std::uint64_t processId();

// Whether one background core can serve many commands here (a private local socket); without it
// every command starts a core of its own.
bool sharedCoreAvailable();
// The editor when neither $VISUAL nor $EDITOR names one.
const char* defaultEditor();

// The terminal in line mode (canonical, signals on, echo as asked) while it lives; the saved modes
// come back on destruction. Nothing happens on a handle that is no terminal.
class LineMode {
 public:
  LineMode(Handle h, bool echo);
  ~LineMode();
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;

  struct Saved;

 private:
  std::unique_ptr<Saved> saved_;
};

// The controlling terminal for a question: where it is read and where it is written (the same
// handle on POSIX). Closed on destruction.
class ControllingTerminal {
 public:
  // Null when the process has none.
  static std::unique_ptr<ControllingTerminal> open();
  ~ControllingTerminal();
  ControllingTerminal(const ControllingTerminal&) = delete;
  ControllingTerminal& operator=(const ControllingTerminal&) = delete;
  Handle in() const { return in_; }
  Handle out() const { return out_; }

 private:
  ControllingTerminal(Handle in, Handle out) : in_(in), out_(out) {}
  Handle in_, out_;
};

// The console's text in UTF-8 (the front end's own texts and what it reads) while it lives; its
// code pages come back on destruction. Nothing where terminals take bytes as they are.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  [[maybe_unused]] unsigned savedIn_ = 0, savedOut_ = 0;
};

// Whether a carriage return ends a line read from the terminal: a Windows console in line mode
// gives "\r\n", and one still in raw mode gives Enter as "\r". A POSIX terminal in line mode turns
// Enter into "\n" itself.
bool carriageReturnEndsALine();

// Stops the front end as Ctrl+Z stops a program (returns once it is continued); nothing where the
// system has no job control.
void stopLikeCtrlZ();

// --- Files of the commands ---------------------------------------------------------------

// A new private directory under the temporary directory ("<tmp>/<prefix>XXXXXX").
Result<std::string> makeScratchDirectory(const std::string& prefix);
// Creates `path` (which must not exist, links not followed) readable by the owner only, with `text`.
Status writeNewPrivateFile(const std::string& path, const std::string& text);
// Up to `limit` bytes of the file at `path` (a link is not followed).
Result<std::string> readFileNoFollow(const std::string& path, std::size_t limit);

// What tells one save of a file from the next (editors may write in place or rename).
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const FileStamp& o) const = default;
};
FileStamp stampOf(const std::string& path);

// The user's editor command `cmd` (it may carry arguments of its own) on `file`, as an argument
// vector for runOnTerminal.
std::vector<std::string> editorArgv(const std::string& cmd, const std::string& file);
// Runs `argv` on this terminal until it exits, with interrupt and quit ignored meanwhile; `tick`
// runs a few times a second. Returns the exit code (POSIX: 128+N for signal N).
Result<int> runOnTerminal(const std::vector<std::string>& argv, const std::function<void()>& tick);

// The permission bits `mode` and, when given, the modification time of the regular file or
// directory `path` (a link is not followed). The error text is the system's.
Status applyLocalMode(const std::string& path, std::uint32_t mode, std::optional<std::int64_t> modified);

// `bytes` at `path` through a temporary file beside it, renamed over it once synced. Errors name
// the file: "criar T: ...", "gravar T: ...", "gravar PATH: ...".
Status replaceFile(const std::string& path, std::string_view bytes);

// A new directory readable by the owner only; "destino local já existe" when something is there.
Status makePrivateDirectory(const std::string& path);
// The permission bits of what is at `path` (`follow`: a link is followed); the system's text when
// nothing is there.
Result<std::uint32_t> permissionBits(const std::string& path, bool follow);
// The size of the regular file at `path` (a link followed); nullopt when nothing or no regular
// file is there; an error (named "PATH: ...") for other failures.
Result<std::optional<std::uint64_t>> regularFileSize(const std::string& path);
bool isRegularFile(const std::string& path);
// The paths that match the shell pattern `pattern`, sorted; nullopt when it cannot be expanded.
std::optional<std::vector<std::string>> expandPattern(const std::string& pattern);

// The name of the user running the front end and the home directory of that account (either may
// be empty).
struct Account {
  std::string name;
  std::string home;
};
Account currentAccount();

// A file held open by name so that what is appended to it after a rename over it can still be read.
class HeldFile {
 public:
  // Null when it cannot be opened (it may not exist). Always null on Windows, which refuses to
  // replace a file that is held open: there nothing can be held through the rename.
  static std::unique_ptr<HeldFile> open(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // The bytes of the open file from `offset` to its present end.
  std::string bytesFrom(std::size_t offset);

 private:
  explicit HeldFile(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace kv::cli::sys
