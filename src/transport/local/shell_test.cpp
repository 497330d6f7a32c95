#include "transport/local/shell.h"

#include <gtest/gtest.h>

#include <set>

namespace kv::transport::local {
namespace {

const std::string kSys = R"(C:\Windows\System32)";
const std::string kPowerShell = kSys + R"(\WindowsPowerShell\v1.0\powershell.exe)";
const std::string kCmd = kSys + R"(\cmd.exe)";
const std::string kWsl = kSys + R"(\wsl.exe)";
const std::string kPwsh = R"(C:\Program Files\PowerShell\7\pwsh.exe)";

struct FakeWindows {
  std::set<std::string> files{kPowerShell, kCmd, kWsl, kPwsh};
  std::optional<Error> systemErr, programFilesErr, homeErr;

  WindowsShellLookups lookups() const {
    return {
        [this]() -> Result<std::string> { return systemErr ? Result<std::string>(*systemErr) : kSys; },
        [this]() -> Result<std::string> {
          return programFilesErr ? Result<std::string>(*programFilesErr) : std::string(R"(C:\Program Files\)");
        },
        [this]() -> Result<std::string> {
          return homeErr ? Result<std::string>(*homeErr) : std::string(R"(C:\Users\ana)");
        },
        [this](const std::string& p) { return files.count(p) > 0; },
    };
  }
};

TEST(WindowsShellTable, ProgramsArgumentsAndDirectories) {
  const struct {
    std::string shell, dir;
    std::vector<std::string> argv;
    std::string wantDir;
  } cases[] = {
      {"", "", {kPowerShell, "-NoLogo"}, R"(C:\Users\ana)"},
      {"powershell", "", {kPowerShell, "-NoLogo"}, R"(C:\Users\ana)"},
      {"pwsh", "", {kPwsh, "-NoLogo"}, R"(C:\Users\ana)"},
      {"cmd", "", {kCmd, "/D"}, R"(C:\Users\ana)"},
      {"wsl", "", {kWsl, "--cd", "~"}, R"(C:\Users\ana)"},
      {"wsl", R"(D:\work)", {kWsl}, R"(D:\work)"},
      {"cmd", R"(D:/src/./a/../b//c\)", {kCmd, "/D"}, R"(D:\src\b\c)"},
      {"cmd", R"(C:\..\x)", {kCmd, "/D"}, R"(C:\x)"},
      {"cmd", R"(\\srv\share\dir)", {kCmd, "/D"}, R"(\\srv\share\dir)"},
  };
  FakeWindows os;
  for (const auto& c : cases) {
    auto got = windowsShellCommand(c.shell, c.dir, os.lookups());
    ASSERT_TRUE(got.ok()) << c.shell << " " << c.dir << ": " << got.error().text();
    EXPECT_EQ(got->argv, c.argv) << c.shell << " " << c.dir;
    EXPECT_EQ(got->directory, c.wantDir) << c.shell << " " << c.dir;
  }
}

TEST(WindowsShellTable, Refusals) {
  const struct {
    std::string shell, dir;
    std::string want;
  } cases[] = {
      {"PowerShell", "", "shell local inválido"},
      {"bash", "", "shell local inválido"},
      {"cmd ", "", "shell local inválido"},
      {"cmd", "relative\\dir", "o diretório inicial requer um caminho absoluto do Windows"},
      {"cmd", R"(\rooted\only)", "o diretório inicial requer um caminho absoluto do Windows"},
      {"cmd", "C:relative", "o diretório inicial requer um caminho absoluto do Windows"},
      {"cmd", "/usr/src", "o diretório inicial requer um caminho absoluto do Windows"},
  };
  FakeWindows os;
  for (const auto& c : cases) {
    auto got = windowsShellCommand(c.shell, c.dir, os.lookups());
    ASSERT_FALSE(got.ok()) << c.shell << " " << c.dir;
    EXPECT_EQ(got.error().text(), c.want) << c.shell << " " << c.dir;
  }
}

TEST(WindowsShellTable, MissingProgramNamesItsFile) {
  for (const auto& [shell, missing, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", kPowerShell, "powershell.exe"},
           {"pwsh", kPwsh, "pwsh.exe"},
           {"cmd", kCmd, "cmd.exe"},
           {"wsl", kWsl, "wsl.exe"},
       }) {
    FakeWindows os;
    os.files.erase(missing);
    auto got = windowsShellCommand(shell, "", os.lookups());
    ASSERT_FALSE(got.ok()) << shell;
    EXPECT_EQ(got.error().text(), "shell " + name + " indisponível neste computador");
  }
}

TEST(WindowsShellTable, LookupErrorsInTheirOrder) {
  {
    FakeWindows os;
    os.systemErr = Error("GetSystemDirectory: access denied");
    auto got = windowsShellCommand("no such shell", "", os.lookups());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "GetSystemDirectory: access denied");  // asked first
  }
  {
    FakeWindows os;
    os.programFilesErr = Error("SHGetKnownFolderPath: not found");
    EXPECT_TRUE(windowsShellCommand("cmd", "", os.lookups()).ok());  // only "pwsh" asks
    auto got = windowsShellCommand("pwsh", "", os.lookups());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "SHGetKnownFolderPath: not found");
  }
  {
    FakeWindows os;
    os.homeErr = Error("%userprofile% is not defined");
    EXPECT_TRUE(windowsShellCommand("cmd", R"(C:\x)", os.lookups()).ok());  // home only when needed
    auto got = windowsShellCommand("cmd", "", os.lookups());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "%userprofile% is not defined");
  }
}

TEST(WindowsPaths, AbsoluteAndClean) {
  const struct {
    std::string in;
    bool abs;
    std::string clean;
  } cases[] = {
      {R"(C:\)", true, R"(C:\)"},
      {R"(c:\Users\..\..\x)", true, R"(c:\x)"},
      {"C:/a/b/", true, R"(C:\a\b)"},
      {"C:", false, "C:."},
      {"C:a", false, "C:a"},
      {R"(\a)", false, R"(\a)"},
      {R"(a\.\b)", false, R"(a\b)"},
      {R"(..\a)", false, R"(..\a)"},
      {R"(\\host\share)", true, R"(\\host\share\)"},
      {R"(\\host\share\x\..\y)", true, R"(\\host\share\y)"},
      {"", false, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsWindowsPath(c.in), c.abs) << c.in;
    EXPECT_EQ(cleanWindowsPath(c.in), c.clean) << c.in;
  }
}

TEST(PosixPaths, Clean) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/", "/"},        {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"}, {"/../..", "/"},
      {"a/../../b", "../b"}, {"", "."},          {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPosixPath(c.in), c.want) << c.in;
}

struct FakePosix {
  std::set<std::string> files{"/usr/bin/zsh", "/bin/sh", "/opt/pwsh/pwsh"};
  std::string loginShell = "/usr/bin/zsh";
  std::string pwsh = "/opt/pwsh/pwsh";
  std::optional<Error> loginErr, homeErr;

  PosixShellLookups lookups() const {
    return {
        [this]() -> Result<std::string> { return loginErr ? Result<std::string>(*loginErr) : loginShell; },
        [this](std::string_view name) { return name == "pwsh" ? pwsh : std::string(); },
        [this]() -> Result<std::string> {
          return homeErr ? Result<std::string>(*homeErr) : std::string("/home/ana");
        },
        [this](const std::string& p) { return files.count(p) > 0; },
    };
  }
};

TEST(PosixShellTable, ProgramsArgumentsAndDirectories) {
  const struct {
    std::string shell, dir;
    std::vector<std::string> argv;
    std::string wantDir;
  } cases[] = {
      {"", "", {"/usr/bin/zsh", "-l"}, "/home/ana"},
      {"cmd", "", {"/bin/sh"}, "/home/ana"},
      {"pwsh", "", {"/opt/pwsh/pwsh", "-NoLogo"}, "/home/ana"},
      {"powershell", "/srv//data/./x/..", {"/opt/pwsh/pwsh", "-NoLogo"}, "/srv/data"},
  };
  FakePosix os;
  for (const auto& c : cases) {
    auto got = posixShellCommand(c.shell, c.dir, os.lookups());
    ASSERT_TRUE(got.ok()) << c.shell << ": " << got.error().text();
    EXPECT_EQ(got->argv, c.argv) << c.shell;
    EXPECT_EQ(got->directory, c.wantDir) << c.shell;
  }
}

TEST(PosixShellTable, Refusals) {
  FakePosix noPwsh;
  noPwsh.pwsh.clear();
  FakePosix noLogin;
  noLogin.files.erase("/usr/bin/zsh");
  FakePosix relativeLogin;
  relativeLogin.loginShell = "zsh";
  FakePosix loginErr;
  loginErr.loginErr = Error("login shell: unknown user");
  FakePosix homeErr;
  homeErr.homeErr = Error("$HOME is not defined");
  const FakePosix plain;
  const struct {
    const FakePosix* os;
    std::string shell, dir, want;
  } cases[] = {
      {&plain, "wsl", "", "shell wsl indisponível neste computador"},
      {&plain, "Cmd", "", "shell local inválido"},
      {&plain, "sh", "", "shell local inválido"},
      {&plain, "cmd", "tmp", "o diretório inicial requer um caminho absoluto do Windows"},
      {&plain, "cmd", "./x", "o diretório inicial requer um caminho absoluto do Windows"},
      {&noPwsh, "pwsh", "", "shell pwsh indisponível neste computador"},
      {&noPwsh, "powershell", "", "shell pwsh indisponível neste computador"},
      {&noLogin, "", "", "shell zsh indisponível neste computador"},
      {&relativeLogin, "", "", "shell zsh indisponível neste computador"},
      {&loginErr, "", "", "login shell: unknown user"},
      {&homeErr, "cmd", "", "$HOME is not defined"},
  };
  for (const auto& c : cases) {
    auto got = posixShellCommand(c.shell, c.dir, c.os->lookups());
    ASSERT_FALSE(got.ok()) << c.shell << " " << c.dir;
    EXPECT_EQ(got.error().text(), c.want) << c.shell << " " << c.dir;
  }
  EXPECT_TRUE(posixShellCommand("cmd", "/tmp", homeErr.lookups()).ok());  // home asked only when needed
}

}  // namespace
}  // namespace kv::transport::local
