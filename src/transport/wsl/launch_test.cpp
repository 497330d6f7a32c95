// The common start of "x11" and "mosh" through Open: the consent and target table, the probe of
// the programs each kind needs, and what an ended context gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../../../tests/e2e/sshd.h"
#include "platform/pty_process.h"
#include "transport/errors.h"
#include "transport/open.h"
#include "transport/wsl/wsl.h"

namespace kv::transport::wsl {
namespace {

// A profile that passes every consent and target rule, so a test that changes one field is refused
// for that field alone.
Config plain(const std::string& kind) {
  Config c;
  c.kind = kind;
  c.allowWSL = true;
  c.host = "127.0.0.1";
  c.user = "ana";
  c.port = testpeer::freePort();  // nothing listens: a profile that passes ends at the dial
  // Absolute, as the rules demand, though no such file is expected to exist.
  c.knownHostsPath = "/nonexistent/known_hosts";
  return c;
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Tells a variable that was empty from one that was not set: the first gets its empty value
  // back, the second is removed again.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each entry spoils one field of a valid profile and must give the consent message for both kinds.
// The accepted profiles that follow are recognised by failing later, at the dial or at the probe.
TEST(WslStart, ConsentAndTargetTable) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
  } refused[] = {
      {"no consent", [](Config& c) { c.allowWSL = false; }},
      {"key file", [](Config& c) { c.keyPath = "/home/ana/.ssh/id_ed25519"; }},
      {"jump host",
       [](Config& c) {
         c.jumpHosts.push_back({"j", "ana", "", 22});
       }},
      {"custom shell", [](Config& c) { c.localShell = "wsl"; }},
      {"working directory", [](Config& c) { c.workingDirectory = "/tmp"; }},
      {"port 0", [](Config& c) { c.port = 0; }},
      {"user of 129", [](Config& c) { c.user = std::string(129, 'a'); }},
      {"user starting with a hyphen", [](Config& c) { c.user = "-oProxyCommand=x"; }},
      {"host 123.456", [](Config& c) { c.host = "123.456"; }},
      {"label ending in a hyphen", [](Config& c) { c.host = "a-.example"; }},
      {"relative trust file", [](Config& c) { c.knownHostsPath = "known_hosts"; }},
  };
  // Stays in force for the whole test. Without a display the X11 probe has no socket to find, so
  // the accepted profile below stops there instead of starting ssh.
  ScopedEnv display("DISPLAY", std::nullopt);
  for (const char* kind : {"x11", "mosh"}) {
    for (const auto& c : refused) {
      Config cfg = plain(kind);
      c.change(cfg);
      auto conn = Open(Context::background(), nullptr, cfg);
      ASSERT_FALSE(conn.ok()) << kind << " " << c.name;
      EXPECT_EQ(conn.error().text(), "Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil.")
          << kind << " " << c.name;
    }
  }
  // What passes goes on to the probe and, for Mosh, to the login: port 22 (here a closed port), a
  // trailing dot, an IPv6 address.
  Config mosh = plain("mosh");
  // A network error proves that the rules and the mosh-client probe both passed. No Ask is needed,
  // since the closed port ends the attempt before any question.
  auto dialed = Open(Context::background(), nullptr, mosh);
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().is(kNetworkOp)) << dialed.error().text();
  // The colons would fail the label rules, so this passes only because address literals are tried
  // first.
  mosh.host = "::1";
  dialed = Open(Context::background(), nullptr, mosh);
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().is(kNetworkOp)) << dialed.error().text();
  Config x11 = plain("x11");
  x11.host = "localhost.";
  x11.port = 22;
  auto probed = Open(Context::background(), nullptr, x11);
  ASSERT_FALSE(probed.ok());
  // The missing-programs message, not the consent one, shows that the trailing dot and port 22
  // were accepted.
  EXPECT_EQ(probed.error().text(), "O X11 requer WSLg, OpenSSH e xauth na distribuição padrão do WSL.");
}

TEST(WslStart, X11ProbeNeedsTheDisplaySocket) {
  // ssh and xauth are installed here; the display has no local socket.
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X987654"));
  // ":987654" leads to a socket path that does not exist. "localhost:10.0" and the empty value
  // name no local socket at all, so the probe gets an empty path. All three end in the same error.
  for (const char* display : {":987654", "localhost:10.0", ""}) {
    ScopedEnv env("DISPLAY", std::string(display));
    auto conn = Open(Context::background(), nullptr, plain("x11"));
    ASSERT_FALSE(conn.ok()) << display;
    EXPECT_TRUE(conn.error().is(kX11Missing)) << display << ": " << conn.error().text();
  }
}

TEST(WslStart, WindowsLauncherAndCommandLine) {
  // Only wsl.exe in the system directory exists for this lookup, and the home directory contains a
  // space.
  const local::WindowsShellLookups os{[] { return Result<std::string>(std::string(R"(C:\Windows\System32)")); },
                                      [] { return Result<std::string>(std::string(R"(C:\Program Files)")); },
                                      [] { return Result<std::string>(std::string(R"(C:\Users\Ana Lima)")); },
                                      [](const std::string& path) { return path == R"(C:\Windows\System32\wsl.exe)"; }};
  auto launcher = windowsLauncher(os);
  ASSERT_TRUE(launcher.ok()) << launcher.error().text();
  EXPECT_EQ(launcher->argv, (std::vector<std::string>{R"(C:\Windows\System32\wsl.exe)", "--cd", "~"}));
  EXPECT_EQ(launcher->directory, R"(C:\Users\Ana Lima)");
  // With a launcher in front, "--exec" is kept. The home directory is passed separately as the
  // working directory, so its space does not bring quotes into this line.
  EXPECT_EQ(platform::windowsCommandLine(launchCommand(launcher->argv, moshWSLArgs("10.0.0.7", "60001"))),
            R"(C:\Windows\System32\wsl.exe --cd ~ --exec /usr/bin/mosh-client 10.0.0.7 60001)");

  // The same directories with no file present: the launcher must fail rather than return a path
  // that cannot run.
  auto missing = windowsLauncher(
      {os.systemDirectory, os.programFiles, os.homeDirectory, [](const std::string&) { return false; }});
  EXPECT_FALSE(missing.ok());
}

TEST(WslStart, ProbeResults) {
  auto launcher = wslLauncher();
  ASSERT_TRUE(launcher.ok()) << launcher.error().text();
  EXPECT_TRUE(launcher->argv.empty());
  EXPECT_TRUE(launcher->directory.starts_with('/'));

  // With an empty launcher this runs /usr/bin/test directly, so mosh-client has to be installed on
  // the test machine.
  EXPECT_TRUE(wslAvailable(Context::background(), {}, launcher->directory, "/usr/bin/mosh-client").ok());
  const Status missing = wslAvailable(Context::background(), {}, launcher->directory, "/nonexistent/mosh-client");
  ASSERT_FALSE(missing.ok());
  // The status comes from test -x, which exits with 1 for a missing file: the command ran and
  // answered no, unlike a command that could not start.
  EXPECT_EQ(missing.error().text(), "exit status 1");

  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // Cancelled before the call, so the error must be the cancellation even though the program is
  // installed.
  const Status cancelled = wslAvailable(ctx, {}, launcher->directory, "/usr/bin/mosh-client");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(kCanceled)) << cancelled.error().text();
}

}  // namespace
}  // namespace kv::transport::wsl
