// Local shell tables and the path rules of the start directory.
#include "transport/local/shell.h"

#include <fmt/format.h>

#include "platform/pty_process.h"

namespace kv::transport::local {
namespace {

const char* const kRelativeDirectory = "o diretório inicial requer um caminho absoluto do Windows";

bool isSlash(char c) { return c == '\\' || c == '/'; }

// Length of the volume: "C:" or "\\host\share" (either slash), else 0.
std::size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !isSlash(p[n])) ++n;  // host
    if (n + 1 < p.size() && !isSlash(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSlash(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// Cleans the part after the volume; `sep` joins the elements.
std::string cleanElements(std::string_view p, char sep, bool (*isSep)(char)) {
  const bool rooted = !p.empty() && isSep(p[0]);
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t j = i;
    while (j < p.size() && !isSep(p[j])) ++j;
    const std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string baseName(std::string_view path, bool (*isSep)(char)) {
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

bool isPosixSlash(char c) { return c == '/'; }

Error unavailable(std::string_view program) {
  return Error(fmt::format("shell {} indisponível neste computador", program));
}

}  // namespace

bool isAbsWindowsPath(std::string_view path) {
  const std::size_t vol = windowsVolumeLength(path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a UNC share is rooted by itself
  return path.size() > vol && isSlash(path[vol]);
}

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t vol = windowsVolumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) return vol > 2 ? volume + "\\" : volume + ".";
  return volume + cleanElements(rest, '\\', isSlash);
}

std::string cleanPosixPath(std::string_view path) { return cleanElements(path, '/', isPosixSlash); }

Result<ShellCommand> windowsShellCommand(std::string_view localShell, std::string_view workingDirectory,
                                         const WindowsShellLookups& os) {
  auto system = os.systemDirectory();
  if (!system.ok()) return system.error();
  ShellCommand cmd;
  std::string program;
  if (localShell.empty() || localShell == "powershell") {
    program = cleanWindowsPath(*system + "\\WindowsPowerShell\\v1.0\\powershell.exe");
    cmd.argv = {program, "-NoLogo"};
  } else if (localShell == "pwsh") {
    auto programFiles = os.programFiles();
    if (!programFiles.ok()) return programFiles.error();
    program = cleanWindowsPath(*programFiles + "\\PowerShell\\7\\pwsh.exe");
    cmd.argv = {program, "-NoLogo"};
  } else if (localShell == "cmd") {
    program = cleanWindowsPath(*system + "\\cmd.exe");
    cmd.argv = {program, "/D"};
  } else if (localShell == "wsl") {
    program = cleanWindowsPath(*system + "\\wsl.exe");
    cmd.argv = {program};
    if (workingDirectory.empty()) {
      cmd.argv.push_back("--cd");
      cmd.argv.push_back("~");
    }
  } else {
    return Error("shell local inválido");
  }
  if (!os.isRegularFile(program)) return unavailable(baseName(program, isSlash));

  std::string dir(workingDirectory);
  if (dir.empty()) {
    auto home = os.homeDirectory();
    if (!home.ok()) return home.error();
    dir = *home;
  }
  if (!isAbsWindowsPath(dir)) return Error(kRelativeDirectory);
  cmd.directory = cleanWindowsPath(dir);
  return cmd;
}

Result<ShellCommand> posixShellCommand(std::string_view localShell, std::string_view workingDirectory,
                                       const PosixShellLookups& os) {
  ShellCommand cmd;
  if (localShell.empty()) {
    auto shell = os.loginShell();
    if (!shell.ok()) return shell.error();
    cmd.argv = {*shell, "-l"};
  } else if (localShell == "cmd") {
    cmd.argv = {"/bin/sh"};
  } else if (localShell == "pwsh" || localShell == "powershell") {
    std::string pwsh = os.findOnPath("pwsh");
    if (pwsh.empty()) return unavailable("pwsh");
    cmd.argv = {pwsh, "-NoLogo"};
  } else if (localShell == "wsl") {
    return unavailable("wsl");
  } else {
    return Error("shell local inválido");
  }
  const std::string& program = cmd.argv.front();
  if (program.empty() || program.front() != '/' || !os.isRegularFile(program)) {
    return unavailable(baseName(program, isPosixSlash));
  }

  std::string dir(workingDirectory);
  if (dir.empty()) {
    auto home = os.homeDirectory();
    if (!home.ok()) return home.error();
    dir = *home;
  }
  if (dir.empty() || dir.front() != '/') return Error(kRelativeDirectory);
  cmd.directory = cleanPosixPath(dir);
  return cmd;
}

Result<ShellCommand> shellCommand(const Config& config) {
#if defined(_WIN32)
  return windowsShellCommand(config.localShell, config.workingDirectory,
                             {platform::systemDirectory, platform::programFilesDirectory, platform::homeDirectory,
                              platform::isRegularFile});
#else
  return posixShellCommand(config.localShell, config.workingDirectory,
                           {platform::loginShell, platform::findOnPath, platform::homeDirectory,
                            platform::isRegularFile});
#endif
}

}  // namespace kv::transport::local
