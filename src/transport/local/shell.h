// The local shell table: which program a "local" session runs, with which arguments, in which
// directory. The Windows table and the POSIX stand-in are pure functions over injected look-ups
// (tested on any system); shellCommand() applies the one of this system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/config.h"
#include "util/result.h"

namespace kv::transport::local {

struct ShellCommand {
  std::vector<std::string> argv;  // argv[0]: the program's path
  std::string directory;          // cleaned absolute start directory

  bool operator==(const ShellCommand&) const = default;
};

struct WindowsShellLookups {
  std::function<Result<std::string>()> systemDirectory;  // GetSystemDirectory
  std::function<Result<std::string>()> programFiles;     // FOLDERID_ProgramFiles
  std::function<Result<std::string>()> homeDirectory;
  std::function<bool(const std::string&)> isRegularFile;
};

// "" and "powershell": <system>\WindowsPowerShell\v1.0\powershell.exe -NoLogo; "pwsh": <Program
// Files>\PowerShell\7\pwsh.exe -NoLogo; "cmd": <system>\cmd.exe /D; "wsl": <system>\wsl.exe, with
// --cd ~ only when no working directory is given. Look-up errors are returned as they are.
Result<ShellCommand> windowsShellCommand(std::string_view localShell, std::string_view workingDirectory,
                                         const WindowsShellLookups& os);

struct PosixShellLookups {
  std::function<Result<std::string>()> loginShell;
  std::function<std::string(std::string_view)> findOnPath;  // "" when absent
  std::function<Result<std::string>()> homeDirectory;
  std::function<bool(const std::string&)> isRegularFile;
};

// "": the login shell with -l; "cmd": /bin/sh; "pwsh" and "powershell": pwsh -NoLogo from $PATH;
// "wsl": never available. The start directory must be an absolute POSIX path.
Result<ShellCommand> posixShellCommand(std::string_view localShell, std::string_view workingDirectory,
                                       const PosixShellLookups& os);

// The table of this system with the real look-ups.
Result<ShellCommand> shellCommand(const Config& config);

// Windows paths: absolute means a drive and a root ("C:\x") or a UNC share ("\\host\share").
bool isAbsWindowsPath(std::string_view path);
// Lexical clean-up: '/' becomes '\', no "." or ".." elements, single separators.
std::string cleanWindowsPath(std::string_view path);
std::string cleanPosixPath(std::string_view path);

}  // namespace kv::transport::local
