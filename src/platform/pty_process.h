// Pseudo terminal + process tree: a program run attached to a pseudo terminal (a pseudo console on
// Windows) whose whole tree of processes ends with the session. Also the look-ups the local shell
// table needs. Windows: ConPTY, a job object that kills on close, pipes pumped into an unbuffered
// in-memory pipe. POSIX: a pty pair, the child a session leader with the pty as controlling
// terminal, the tree killed through its session and process group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/secret.h"

namespace kv::platform {

// Input or output of a terminal whose console has ended: "io: read/write on closed pipe".
extern const Error kPtyClosed;

struct PtyCommand {
  std::vector<std::string> argv;  // argv[0]: absolute path of the program
  std::string directory;          // absolute start directory
  // "NAME=value" entries (they may carry secrets, hence Secret); nullopt inherits this process's
  // environment. POSIX adds TERM=xterm-256color when the block has no TERM.
  std::optional<std::vector<Secret>> environment;
  // Windows: a ready Unicode environment block (entries, each NUL-terminated, then a NUL) used
  // instead of `environment`; the caller keeps it alive during start() and zeroes it afterwards.
  // Ignored on POSIX, where `environment` holds the same entries.
  const std::u16string* environmentBlock = nullptr;
};

// Threading: read() from one thread, write() from one other, resize() serialised by the caller and
// never after endConsole(); killTree(), closeOutput() and endConsole() from any thread, any time.
// The destructor kills and collects whatever still runs; no thread may be inside a call then.
class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  virtual ~PtyProcess() = default;

  // Starts the program attached to the terminal. Call once. On failure no process is left.
  virtual Status start(const PtyCommand& cmd) = 0;

  // Terminal output, at most one read of it, straight through (a slow reader holds the program
  // back). 0 means the output has ended (all writers gone, console ended and drained, or
  // closeOutput()).
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Terminal input: blocks until some bytes are taken. kPtyClosed once the console has ended.
  virtual Result<std::size_t> write(std::span<const char> data) = 0;
  virtual Status resize(int cols, int rows) = 0;

  // Blocks until the program exits, then kills what is left of its tree and releases the process.
  // Returns the exit code (POSIX: 128 + signal for a killed program). Call once, after start().
  virtual Result<std::uint32_t> wait() = 0;
  // Kills the program and its tree; never blocks (wait() sweeps what remains).
  // No effect once wait() has returned or before start().
  virtual void killTree() = 0;
  // Our side stops reading: a blocked read() returns 0, so do later ones; the output is drained and
  // discarded from now on so the program is never stuck on a full terminal.
  virtual void closeOutput() = 0;
  // After wait(): closes the console. Output still pending can be read, then read() gives 0;
  // write() fails with kPtyClosed.
  virtual void endConsole() = 0;
};

// Windows: the pseudo console needs Windows 10 1809 (build 17763) or later. POSIX: always ok.
Status checkPseudoConsoleSupport();

// A pseudo terminal of cols × rows with no program yet.
Result<std::unique_ptr<PtyProcess>> openPty(int cols, int rows);

// The user's home directory (POSIX: $HOME, else the password database; Windows: %USERPROFILE%).
Result<std::string> homeDirectory();
bool isRegularFile(const std::string& path);

#if defined(_WIN32)
// GetSystemDirectory.
Result<std::string> systemDirectory();
// The known folder FOLDERID_ProgramFiles.
Result<std::string> programFilesDirectory();
#else
// The real user's shell from the password database (/bin/sh when the entry names none).
Result<std::string> loginShell();
// The first executable regular file `name` in $PATH, or "" when there is none.
std::string findOnPath(std::string_view name);
#endif

// The command line that CommandLineToArgvW splits back into `argv`: arguments joined by spaces,
// those that are empty or hold blanks or quotes put in quotes, with backslashes doubled where they
// precede a quote.
inline std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    out += '"';
    std::size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace kv::platform
