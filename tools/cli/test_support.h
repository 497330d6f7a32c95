// Test helpers: run the real kestrelvane binary with pipes, or under a pseudo-terminal of its own
// (as its controlling terminal) that the test types into, resizes and reads.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace kv::cli::test {

using namespace std::chrono_literals;

std::string cliPath();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const;  // writes it, returns its path

 private:
  std::string path_;
};

struct RunResult {
  int code = -1;  // exit code; 128+N for signal N; -1 when it did not end in time (then killed)
  std::string out, err;
};

// Runs `program` (kestrelvane by default) in a new session without a controlling terminal, with
// `input` on its standard input.
RunResult runCli(const std::vector<std::string>& args, const std::string& input = "",
                 std::chrono::milliseconds timeout = 30s, const std::string& program = cliPath());

class PtyRun {
 public:
  // `prefix`: a command kestrelvane runs under (such as unshare ...).
  PtyRun(const std::vector<std::string>& args, int cols, int rows, const std::vector<std::string>& prefix = {});
  ~PtyRun();  // kills the program if it still runs
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  pid_t pid() const { return pid_; }
  termios modes() const;  // the terminal's current modes
  const termios& initialModes() const { return initial_; }

  void type(std::string_view text);
  // Reads the terminal until `needle` appears in the output after `from` (default: since clear()).
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  const std::string& output() const { return out_; }
  void clear() { out_.clear(); }
  // Sets the window size on the terminal (which signals its foreground group) and signals SIGWINCH.
  void resize(int cols, int rows);
  // The exit code (128+N for signal N), or -1 after `timeout`.
  int wait(std::chrono::milliseconds timeout = 20s);
  std::string err();  // standard error so far

 private:
  void pump(int timeoutMs);
  int master_ = -1, slave_ = -1, err_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  termios initial_{};
  std::string out_, errText_;
};

bool sameModes(const termios& a, const termios& b);

// The command line parsed when `error` is empty (a refusal fails the test); otherwise checks that
// it is refused with exactly `error`, and gives nullopt.
std::optional<Invocation> parseOrRefuse(const std::vector<std::string>& args, const std::string& error);

// The direct children of `pid`.
std::vector<pid_t> childrenOf(pid_t pid);
// True once `pid` no longer runs (gone, or a zombie) within `timeout`.
bool ended(pid_t pid, std::chrono::milliseconds timeout = 10s);

}  // namespace kv::cli::test
