// Normalized, NormalizedSession and normalizeRemote: the cleaning applied before a profile is
// stored or a session opens. The first failing step ends the cleaning with its message.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "store/text.h"
#include "store/validate.h"

namespace kv::store {
namespace {

// Checks a profile and fills its gaps on a private copy, so the caller's profile stays as it was
// even when a step fails. Normalized runs the checks shared by the kinds, then the route, then one
// branch chosen by kind. The helpers change the copy in place, replacing unset values with
// defaults before they test ranges. NormalizedSession narrows the accepted kinds first and then
// relies on the same path.
constexpr const char* kInvalidProfile = "Perfil, identidade ou rota inválidos.";
constexpr const char* kInvalidRemote = "Destino remoto inválido.";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

// The size counts bytes, not characters, so accented UTF-8 text reaches the limit sooner. An
// embedded NUL is refused.
bool validField(std::string_view s) {
  return s.size() <= kMaxFieldBytes && s.find('\0') == std::string_view::npos;
}

// ^[a-zA-Z0-9_][a-zA-Z0-9_.-]{0,127}$
bool validShellUser(std::string_view user) {
  if (user.empty() || user.size() > 128) return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // A dot or hyphen is accepted from the second character on: "a-b" passes, while "-b" fails at
    // i == 0 and so cannot look like a command option.
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

// Changes only the letters a to z, independent of locale; bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool validJumpHost(const JumpHost& j) {
  return validSSHDestination(j.host, j.user) && validPort(j.port) && validField(j.keyPath) &&
         validKeyReference(j.keyPath) && j.host.size() <= kMaxFieldBytes && j.user.size() <= kMaxFieldBytes;
}

Status normalizeJumpHosts(Profile& p) {
  if (p.jumpHosts.size() > static_cast<std::size_t>(kMaxJumpHosts)) {
    return Error(fmt::format("a rota aceita até {} saltos SSH", kMaxJumpHosts));
  }
  // An empty route is fine for every kind; only a route with hops requires one of these three.
  if (!p.jumpHosts.empty() && !oneOf(p.kind, {"ssh", "sftp", "x11"})) {
    return Error("saltos SSH exigem um perfil SSH");
  }
  for (std::size_t i = 0; i < p.jumpHosts.size(); ++i) {
    JumpHost& j = p.jumpHosts[i];
    j.host = trimSpace(j.host);
    j.user = trimSpace(j.user);
    // Zero means the port was not given. Other values outside 1 to 65535, such as -1, are left for
    // validJumpHost to refuse.
    if (j.port == 0) j.port = 22;
    // The message counts hops from 1, so a fault in jumpHosts[0] is reported as hop 1.
    if (!validJumpHost(j)) return Error(fmt::format("dados inválidos no salto SSH {}", i + 1));
  }
  // Set even when there are no hops, so a normalized profile is written with an empty list instead
  // of null.
  p.jumpHostsSet = true;
  return {};
}

Status normalizeSSH(Profile& p) {
  if (!validKeyReference(p.keyPath)) return Error(kInvalidProfile);
  if (p.kind == "sftp" && hasLineBreak(p.workingDirectory)) return Error(kInvalidProfile);
  if (!validSSHDestination(p.host, p.user)) return Error("informe host e usuário SSH");
  if (p.port == 0) p.port = 22;
  if (!validPort(p.port)) return Error("porta SSH inválida");
  // Runs after the destination check, so both parts are known to be valid: user "ana" on host
  // "srv" gives "ana@srv".
  if (p.name.empty()) p.name = p.user + "@" + p.host;
  return {};
}

Status normalizeSerial(Profile& p) {
  if (p.serialDevice.empty()) return Error("informe a porta serial");
  // Zero numbers and empty strings mean unset and become 9600 baud, 8 data bits, 1 stop bit, no
  // parity and no flow control. This must precede the range check, which would refuse the zeros.
  if (p.baudRate == 0) p.baudRate = 9600;
  if (p.dataBits == 0) p.dataBits = 8;
  if (p.stopBits == 0) p.stopBits = 1;
  if (p.parity.empty()) p.parity = "none";
  if (p.flowControl.empty()) p.flowControl = "none";
  if (p.baudRate < 1 || p.dataBits < 5 || p.dataBits > 8 || (p.stopBits != 1 && p.stopBits != 2)) {
    return Error("parâmetros de porta serial inválidos");
  }
  if (!oneOf(p.parity, {"none", "odd", "even", "mark", "space"})) return Error("paridade serial inválida");
  if (!oneOf(p.flowControl, {"none", "rtscts", "xonxoff"})) return Error("controle de fluxo serial inválido");
  // With rtscts the flow control drives the RTS line, so a fixed RTS setting would conflict with
  // it.
  if (p.flowControl == "rtscts" && p.serialRTS) return Error("o controle RTS/CTS gerencia a linha RTS");
  if (!p.serialIdentity.empty() && !validSerialIdentity(p.serialIdentity)) return Error("identidade USB inválida");
  if (p.name.empty()) p.name = p.serialDevice;
  return {};
}

}  // namespace

Status normalizeRemote(Profile& p) {
  // Brackets are removed only around a host containing a colon: "[::1]" becomes "::1", while
  // "[srv]" keeps its brackets and goes to quickHostValid as it is.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']' &&
      p.host.find(':') != std::string::npos) {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  // Among the kinds handled here only x11 may carry a key reference; for the others a non-empty
  // keyPath is an error.
  const bool keyAllowed = p.keyPath.empty() || (p.kind == "x11" && validKeyReference(p.keyPath));
  // Unlike the SSH branch, port 0 gets no default here and is refused.
  if (!quickHostValid(p.host) || !validPort(p.port) || !keyAllowed || p.user.find(':') != std::string::npos) {
    return Error(kInvalidRemote);
  }
  if (p.kind == "vnc") {
    if (!p.user.empty()) return Error(kInvalidRemote);
  } else if (p.kind == "x11" || p.kind == "mosh") {
    if (!validShellUser(p.user)) return Error("Verifique o nome de usuário SSH.");
  } else if (p.kind == "ftp" || p.kind == "ftps") {
    if (p.user.empty()) return Error(kInvalidRemote);
  } else if (p.kind == "rdp") {
    if (!oneOf(p.rdpSize, {"", "auto", "1280x720", "1920x1080", "fullscreen"})) return Error(kInvalidRemote);
  } else if (p.kind == "telnet") {
    if (!oneOf(p.telnetEnter, {"", "cr", "lf", "crlf"})) return Error("Sequência de Enter inválida para Telnet.");
  }
  // Values left from another kind are dropped silently instead of failing the profile.
  p.workingDirectory.clear();
  p.serialDevice.clear();
  p.serialIdentity.clear();
  p.serialDTR = false;
  p.serialRTS = false;
  // For kind "rdp" and host "srv" the name becomes "RDP · srv", using the host after its brackets
  // were removed.
  if (p.name.empty()) p.name = upperAscii(p.kind) + " \u00B7 " + p.host;
  return {};
}

Result<Profile> Normalized(const Profile& profile) {
  Profile p = profile;
  if (!p.localShell.empty()) {
    if (p.kind != "local") return Error("a escolha de shell exige um terminal local");
    if (!oneOf(p.localShell, {"cmd", "wsl", "pwsh", "powershell"})) return Error("shell local inválido");
  }
  // Settings that belong to one kind are an error on any other, so they are not cleared quietly.
  if ((!p.telnetEnter.empty() && p.kind != "telnet") ||
      ((!p.rdpSize.empty() || p.rdpClipboard) && p.kind != "rdp")) {
    return Error(kInvalidProfile);
  }
  // Looks at host and user before trimSpace, which could otherwise remove an offending character
  // at either end unseen.
  if (p.kind != "local" && p.kind != "serial" && (hasInvalidRemoteChar(p.host) || hasInvalidRemoteChar(p.user))) {
    return Error(kInvalidRemote);
  }
  p.name = trimSpace(p.name);
  p.host = trimSpace(p.host);
  p.user = trimSpace(p.user);
  p.group = trimSpace(p.group);
  // Limits apply to the trimmed text. localShell, telnetEnter and rdpSize are absent because they
  // must match fixed lists.
  for (const std::string* field : {&p.id, &p.name, &p.host, &p.user, &p.keyPath, &p.workingDirectory,
                                   &p.serialDevice, &p.parity, &p.flowControl, &p.serialIdentity, &p.group}) {
    if (!validField(*field)) return Error("campo do perfil inválido");
  }
  KV_TRY(normalizeJumpHosts(p));

  if (p.kind == "ssh" || p.kind == "sftp") {
    KV_TRY(normalizeSSH(p));
  } else if (p.kind == "local") {
    if (p.name.empty()) p.name = "Terminal local";
  } else if (p.kind == "serial") {
    KV_TRY(normalizeSerial(p));
  } else if (oneOf(p.kind, {"telnet", "x11", "mosh", "vnc", "rdp", "ftp", "ftps"})) {
    KV_TRY(normalizeRemote(p));
  } else {
    return Error("tipo de sessão ainda indisponível");
  }
  return p;
}

Result<Profile> NormalizedSession(const Profile& profile) {
  // The kinds vnc, rdp, ftp and ftps can be normalized for storage but do not open a session here.
  if (!oneOf(profile.kind, {"ssh", "x11", "mosh", "sftp", "local", "serial", "telnet"})) {
    return Error("Protocolo ainda não suportado.");
  }
  auto p = Normalized(profile);
  if (!p.ok()) return p.error();
  // Cleared only after Normalized, so an invalid telnet user is still an error rather than being
  // discarded.
  if (p->kind == "telnet") p->user.clear();
  return p;
}

}  // namespace kv::store
