// The rules of the "x11" and "mosh" kinds that need no process or network: the target check, the
// launcher's environment (as a list and as a Windows UTF-16 block), the command lines of ssh and
// mosh-client, the probe's command line and the MOSH CONNECT line. Pure functions, tested on any
// system; the Windows and POSIX variants are both reachable through an explicit System argument.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/config.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::transport::wsl {

// "Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil."
extern const Error kConsent;
// "O X11 requer WSLg, OpenSSH e xauth na distribuição padrão do WSL."
extern const Error kX11Missing;
// "O Mosh requer mosh-client na distribuição padrão do WSL."
extern const Error kMoshMissing;
// "Destino remoto inválido."
extern const Error kInvalidTarget;
// "Não foi possível iniciar o Mosh. Confira o mosh-server e o suporte a UTF-8 no destino."
extern const Error kMoshStart;
// "Resposta inválida do mosh-server."
extern const Error kMoshReply;

enum class System { kWindows, kPosix };
#if defined(_WIN32)
inline constexpr System kThisSystem = System::kWindows;
#else
inline constexpr System kThisSystem = System::kPosix;
#endif

// The remote command that starts the Mosh server (one literal: UTF-8 forced, bound to the address
// the SSH connection came in on, 256 colours).
inline constexpr const char* kMoshServerCommand = "mosh-server new -s -c 256 -l LANG=C.UTF-8";

// User ^[a-zA-Z0-9_][a-zA-Z0-9_.-]{0,127}$; port 1..65535; no jump hosts and no key file; an
// absolute trust-file path (of `system`); host an IP literal or a host name of at most 253
// characters, not only digits and dots, one trailing dot allowed, every label 1..63 characters of
// [a-zA-Z0-9_-] with no hyphen at either end.
bool validMoshTarget(const Config& config, System system = kThisSystem);

// An environment variable of this process, "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// The only environment the launched client gets, sorted by bytes: TERM=xterm-256color,
// COLORTERM=truecolor, LC_ALL=C.UTF-8, the variables of the system's table that are set and not
// empty, MOSH_KEY=<key> when `key` is not empty, and on Windows WSLENV naming what crosses into the
// distribution. Windows table: SYSTEMROOT, WINDIR, USERPROFILE, LOCALAPPDATA, APPDATA, TMP, TEMP.
// POSIX table (their counterparts there, plus the X display ssh forwards): HOME, USER, LOGNAME,
// TMPDIR, DISPLAY, XAUTHORITY.
std::vector<Secret> wslEnvironment(std::string_view key, const EnvLookup& getenv, System system);
// With this process's environment and this system's table.
std::vector<Secret> wslEnvironment(std::string_view key);

// A Windows Unicode environment block that overwrites itself with zeros when destroyed.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  explicit EnvironmentBlock(std::u16string units) : units_(std::move(units)) {}
  EnvironmentBlock(EnvironmentBlock&& o) noexcept : units_(std::move(o.units_)) { o.wipe(); }
  EnvironmentBlock& operator=(EnvironmentBlock&& o) noexcept {
    if (this != &o) {
      wipe();
      units_.swap(o.units_);
      o.wipe();
    }
    return *this;
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  ~EnvironmentBlock() { wipe(); }

  const std::u16string& units() const { return units_; }
  // Overwrites the block with zeros and empties it.
  void wipe() {
    secureZero(units_.data(), units_.capacity() * sizeof(char16_t));
    units_.clear();
  }

 private:
  std::u16string units_;
};

// Each entry in UTF-16 (invalid UTF-8 as U+FFFD per byte, characters above U+FFFF as surrogate
// pairs) followed by a NUL, then one final NUL. An entry holding a NUL byte fails with
// "invalid argument" (platform::fserr::invalidArgument()).
Result<EnvironmentBlock> environmentBlock(const std::vector<Secret>& entries);
// environmentBlock(wslEnvironment(key)).
Result<EnvironmentBlock> wslBlock(std::string_view key);

// The 28 arguments after the launcher's own: "--exec", "/usr/bin/ssh", no configuration file,
// untrusted X11 forwarding for 20 minutes, no agent forwarding, host keys confirmed in the terminal,
// no escape character, no other forwardings, 15 s to connect, then -l user -p port -- host.
std::vector<std::string> x11WSLArgs(const Config& config);
// "--exec", "/usr/bin/mosh-client", the server's IP address, the UDP port.
std::vector<std::string> moshWSLArgs(const std::string& address, const std::string& port);
// "--exec", "/usr/bin/test", "-x", program; for /usr/bin/ssh also "-a", "-x", "/usr/bin/xauth",
// "-a", "-S", the X socket.
std::vector<std::string> probeArgs(const std::string& program, const std::string& xSocket);

// The WSLg display's socket inside the distribution.
inline constexpr const char* kWSLgSocket = "/mnt/wslg/.X11-unix/X0";
// POSIX: the local socket of the X display `display` (":N", ":N.S", "unix:N[.S]"), or "" when the
// display has none (empty, or a display over TCP).
std::string posixXSocket(std::string_view display);

// The command line: the launcher's arguments, then `wslArgs`. With no launcher (POSIX) the program
// after "--exec" runs directly.
std::vector<std::string> launchCommand(const std::vector<std::string>& launcher,
                                       const std::vector<std::string>& wslArgs);

struct MoshConnect {
  std::string port;  // the decimal value, without leading zeros
  Secret key;        // the 22 Base64 characters
};

// The first line "MOSH CONNECT <port> <key>" of mosh-server's output (lines split at LF, one
// trailing CR dropped). A malformed one, or a second one, gives kMoshReply; none at all kMoshStart.
// The decoded key bytes are zeroed at once; only the text form is returned.
Result<MoshConnect> parseMoshConnect(std::string_view output);

}  // namespace kv::transport::wsl
