// openX11, openMosh and the WSL probe.
#include <fmt/format.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/pty_process.h"
#include "transport/local/local.h"
#include "transport/local/shell.h"
#include "transport/wsl/wsl.h"

namespace kv::transport::wsl {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 15s;
// probeArgs compares against this exact path to decide whether xauth and the display socket are
// tested too; a change here must be made there as well.
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kMoshClient = "/usr/bin/mosh-client";

// Gives an empty string when DISPLAY names no local socket. The probe's -S test then fails, so X11
// is refused before ssh starts.
std::string xSocket() {
  if (kThisSystem == System::kWindows) return kWSLgSocket;
  const char* display = std::getenv("DISPLAY");
  return posixXSocket(display != nullptr ? display : "");
}

// The checks both kinds start with; the launcher once the probe for `program` has passed.
Result<Launcher> commonStart(const ContextPtr& ctx, const Config& config, const std::string& program,
                             const Error& missing) {
  // Checked before any process starts. The target rules apply to X11 as well as Mosh, and every
  // refusal here gives the same message.
  if (!config.allowWSL || !config.localShell.empty() || !config.workingDirectory.empty() || !validMoshTarget(config)) {
    return kConsent;
  }
  auto launcher = wslLauncher();
  const Status probed =
      launcher ? wslAvailable(ctx, launcher->argv, launcher->directory, program) : Status(launcher.error());
  if (!probed) {
    // A cancelled caller gets the cancellation, not a claim that programs are missing. The probe's
    // own 15 s limit sits on a child context, so when it expires ctx has no error and `missing` is
    // returned.
    if (auto err = ctx->err()) return *err;
    return missing;
  }
  return launcher;
}

// Starts the client in a pseudo console with `environment` (and its block on Windows).
Result<std::shared_ptr<Connection>> startClient(const ContextPtr& ctx, const Launcher& launcher,
                                                const std::vector<std::string>& wslArgs, std::string_view key,
                                                const Config& config, const Error& blockFailure) {
  auto block = wslBlock(key);
  if (!block) return blockFailure;
  platform::PtyCommand cmd;
  cmd.argv = launchCommand(launcher.argv, wslArgs);
  cmd.directory = launcher.directory;
  cmd.environment = wslEnvironment(key);
  // Only a pointer into `block`, which therefore has to stay alive and unwiped until startTerminal
  // returns.
  cmd.environmentBlock = &block->units();
  auto conn = local::startTerminal(ctx, cmd, config);
  // Both forms of the environment may hold the Mosh key, so they are cleared here whether or not
  // the start succeeded.
  block->wipe();
  cmd.environment.reset();
  return conn;
}

}  // namespace

// The system lookups are passed in, so the Windows rules can be exercised on other systems.
Result<Launcher> windowsLauncher(const local::WindowsShellLookups& os) {
  auto shell = local::windowsShellCommand("wsl", "", os);
  if (!shell) return shell.error();
  return Launcher{std::move(shell->argv), std::move(shell->directory)};
}

Result<Launcher> wslLauncher() {
#if defined(_WIN32)
  return windowsLauncher(
      {platform::systemDirectory, platform::programFilesDirectory, platform::homeDirectory, platform::isRegularFile});
#else
  auto home = platform::homeDirectory();
  if (!home) return home.error();
  // An empty argv means there is no wsl.exe in front: launchCommand then drops "--exec" and runs
  // the program directly.
  return Launcher{{}, std::move(*home)};
#endif
}

Status wslAvailable(const ContextPtr& ctx, const std::vector<std::string>& launcher, const std::string& directory,
                    const std::string& program) {
  // Derived from ctx, so the probe ends at whichever comes first, the caller's cancellation or
  // kProbeLimit.
  auto [probe, end] = Context::withTimeout(ctx, kProbeLimit);
  platform::HiddenCommand cmd;
  cmd.argv = launchCommand(launcher, probeArgs(program, xSocket()));
  cmd.directory = directory;
  cmd.environment = wslEnvironment("");
  auto code = platform::runHidden(*probe, cmd);
  end();
  if (!code) return code.error();
  // A program that ran and reported failure becomes an error too; commonStart replaces this text
  // with the message for the kind.
  if (*code != 0) return Error(fmt::format("exit status {}", *code));
  return okStatus();
}

// `ask` is unused because ssh runs in the terminal and puts its questions there.
Result<std::shared_ptr<Connection>> openX11(const ContextPtr& ctx, const Ask& /*ask*/, const Config& config) {
  auto launcher = commonStart(ctx, config, kSsh, kX11Missing);
  if (!launcher) return launcher.error();
  return startClient(ctx, *launcher, x11WSLArgs(config), "", config, kX11Missing);
}

Result<std::shared_ptr<Connection>> openMosh(const ContextPtr& ctx, const Ask& ask, const Config& config) {
  auto launcher = commonStart(ctx, config, kMoshClient, kMoshMissing);
  if (!launcher) return launcher.error();
  // Runs after the local probe, so no mosh-server is started on the remote host when the client is
  // not available here.
  auto server = bootstrapMosh(ctx, ask, config);
  if (!server) {
    if (auto err = ctx->err()) return *err;
    return server.error();
  }
  // The key travels in the environment and not in the arguments, which other processes may be able
  // to list.
  return startClient(ctx, *launcher, moshWSLArgs(server->address, server->port), server->key.view(), config,
                     kMoshMissing);
}

}  // namespace kv::transport::wsl
