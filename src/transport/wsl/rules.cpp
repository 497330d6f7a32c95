// The pure rules of the WSL launchers.
#include "transport/wsl/rules.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/private_file.h"
#include "transport/local/shell.h"
#include "transport/ssh/net.h"
#include "util/utf8.h"

namespace kv::transport::wsl {

const Error kConsent = Error::sentinel("Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil.");
const Error kX11Missing = Error::sentinel("O X11 requer WSLg, OpenSSH e xauth na distribuição padrão do WSL.");
const Error kMoshMissing = Error::sentinel("O Mosh requer mosh-client na distribuição padrão do WSL.");
const Error kInvalidTarget = Error::sentinel("Destino remoto inválido.");
const Error kMoshStart =
    Error::sentinel("Não foi possível iniciar o Mosh. Confira o mosh-server e o suporte a UTF-8 no destino.");
// For a connect line that is present but malformed or repeated; output with no such line gives
// kMoshStart instead.
const Error kMoshReply = Error::sentinel("Resposta inválida do mosh-server.");

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 127 are refused.
bool isAlnumUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validUser(std::string_view u) {
  // The first character cannot be a hyphen or a dot, so a name such as "-oProxyCommand=x" is
  // refused and cannot pass for an option.
  if (u.empty() || u.size() > 128 || !isAlnumUnderscore(u[0])) return false;
  return std::all_of(u.begin() + 1, u.end(), [](char c) { return isAlnumUnderscore(c) || c == '.' || c == '-'; });
}

bool validLabel(std::string_view l) {
  // The empty check comes first because front() and back() need at least one character. It also
  // refuses the empty label between two adjacent dots.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return isAlnumUnderscore(c) || c == '-'; });
}

bool validHost(const std::string& host) {
  // Must come before the digits-and-dots rule, which would refuse every IPv4 address.
  if (ssh::net::parseIp(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  // Digits and dots that did not parse as an address, such as "123.456", are not accepted as a
  // name either. This also refuses ".".
  if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) return false;
  std::string_view rest(host);
  // Removes one trailing dot only: "a.example." passes, while "a.." leaves an empty last label and
  // fails.
  if (rest.back() == '.') rest.remove_suffix(1);
  for (;;) {
    const auto dot = rest.find('.');
    if (!validLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

constexpr std::array<const char*, 7> kWindowsPassed{"SYSTEMROOT", "WINDIR", "USERPROFILE", "LOCALAPPDATA",
                                                    "APPDATA",    "TMP",    "TEMP"};
// DISPLAY and XAUTHORITY let ssh find the X display and its credentials.
constexpr std::array<const char*, 6> kPosixPassed{"HOME", "USER", "LOGNAME", "TMPDIR", "DISPLAY", "XAUTHORITY"};

// Gives -1 for anything outside the standard alphabet, including the "=" padding and the URL
// variants "-" and "_".
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict unpadded standard Base64 of exactly 16 bytes: 22 characters whose last 4 spare bits are 0.
bool keyDecodes(std::string_view key) {
  // 22 characters carry 132 bits: 16 bytes and 4 spare bits. The fixed length also keeps the
  // writes below inside the array.
  if (key.size() != 22) return false;
  std::array<unsigned char, 16> bytes{};
  uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  bool ok = true;
  for (char c : key) {
    const int v = base64Value(c);
    if (v < 0) {
      ok = false;
      break;
    }
    // Old bits move out at the top of the unsigned value without harm, as only the lowest `bits`
    // bits are still needed. Two characters give 12 bits: one byte is stored and 4 bits wait for
    // the next character.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  // After 22 characters `bits` is 4, so the mask is 0xF and the last character must have a value
  // divisible by 16: A, Q, g or w. Other endings would be second spellings of the same 16 bytes.
  ok = ok && n == 16 && (acc & ((1u << bits) - 1)) == 0;
  // Reached for bad characters too, since the loop breaks instead of returning, so no decoded key
  // bytes stay on the stack.
  secureZero(bytes.data(), bytes.size());
  acc = 0;
  secureZero(&acc, sizeof acc);
  return ok;
}

// Checks one line that starts with "MOSH CONNECT" (its CR already dropped) and takes its fields.
Result<MoshConnect> connectLine(std::string_view line) {
  constexpr std::string_view kPrefix = "MOSH CONNECT ";
  // The marker must be followed by a space: "MOSH CONNECTED" is a bad reply, not a line to skip.
  if (line.substr(0, kPrefix.size()) != kPrefix) return kMoshReply;
  line.remove_prefix(kPrefix.size());
  const auto space = line.find(' ');
  // The space may stand at index 1 to 5, which means one to five digits. A second space after the
  // marker gives index 0 and is refused.
  if (space == std::string_view::npos || space < 1 || space > 5) return kMoshReply;
  const std::string_view digits = line.substr(0, space);
  if (!std::all_of(digits.begin(), digits.end(), isDigit)) return kMoshReply;
  // Everything after the space counts as the key, so trailing text or a space changes its length
  // and is refused.
  const std::string_view key = line.substr(space + 1);
  if (key.size() != 22 || !std::all_of(key.begin(), key.end(), [](char c) { return base64Value(c) >= 0; })) {
    return kMoshReply;
  }
  long port = 0;
  // At most five digits, so the value cannot exceed 99999 and cannot overflow. Leading zeros
  // vanish in the result: "00022" is returned as "22".
  for (char c : digits) port = port * 10 + (c - '0');
  if (port < 1 || port > 65535 || !keyDecodes(key)) return kMoshReply;
  return MoshConnect{std::to_string(port), Secret(key)};
}

}  // namespace

bool validMoshTarget(const Config& config, System system) {
  if (!validUser(config.user)) return false;
  if (config.port < 1 || config.port > 65535) return false;
  if (!config.jumpHosts.empty() || !config.keyPath.empty()) return false;
  // Judged by the `system` argument and not by the build, so the rules for either system can be
  // checked on the other.
  const bool absolute = system == System::kWindows ? local::isAbsWindowsPath(config.knownHostsPath)
                                                   : config.knownHostsPath.starts_with('/');
  return absolute && validHost(config.host);
}

// Starts from an empty list, so nothing but the fixed values, the named variables and the key
// reaches the client.
std::vector<Secret> wslEnvironment(std::string_view key, const EnvLookup& getenv, System system) {
  std::vector<Secret> env;
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  env.emplace_back("LC_ALL=C.UTF-8");
  const auto pass = [&](const char* name) {
    const std::string value = getenv(name);
    // A variable that is empty counts as unset and is left out.
    if (!value.empty()) env.emplace_back(std::string(name) + "=" + value);
  };
  if (system == System::kWindows) {
    for (const char* name : kWindowsPassed) pass(name);
  } else {
    for (const char* name : kPosixPassed) pass(name);
  }
  if (!key.empty()) {
    std::string entry = "MOSH_KEY=";
    entry += key;
    env.push_back(Secret::take(entry));
  }
  if (system == System::kWindows) {
    // WSL carries over only the Windows variables named in WSLENV, and "/u" limits that to the
    // direction into Linux. MOSH_KEY is named only when there is a key.
    env.emplace_back(key.empty() ? "WSLENV=TERM/u:COLORTERM/u:LC_ALL/u"
                                 : "WSLENV=TERM/u:COLORTERM/u:LC_ALL/u:MOSH_KEY/u");
  }
  // Orders whole entries by their bytes, so the result does not depend on the order in which they
  // were added.
  std::sort(env.begin(), env.end(), [](const Secret& a, const Secret& b) { return a.view() < b.view(); });
  return env;
}

std::vector<Secret> wslEnvironment(std::string_view key) {
  return wslEnvironment(
      key,
      [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v != nullptr ? v : "");
      },
      kThisSystem);
}

Result<EnvironmentBlock> environmentBlock(const std::vector<Secret>& entries) {
  // Counted first so the block is allocated once and no stray copy of a key is left behind.
  std::size_t units = 1;
  for (const Secret& e : entries) {
    const std::string_view s = e.view();
    // A NUL inside an entry would end it early, and what follows would be read as another
    // variable.
    if (s.find('\0') != std::string_view::npos) return platform::fserr::invalidArgument();
    for (std::size_t i = 0; i < s.size();) {
      const Decoded d = decodeUtf8(s, i);
      // Code points above 0xFFFF need two UTF-16 units. "A=" followed by U+1F600 counts 4, plus 1
      // for its NUL and 1 for the end of the block.
      units += d.cp > 0xFFFF ? 2 : 1;
      i += d.len;
    }
    ++units;
  }
  std::u16string block;
  // Both passes use the same decoder, so the count matches what is appended and the string does
  // not grow into a new buffer.
  block.reserve(units);
  for (const Secret& e : entries) {
    const std::string_view s = e.view();
    for (std::size_t i = 0; i < s.size();) {
      const Decoded d = decodeUtf8(s, i);
      if (d.cp > 0xFFFF) {
        // Splits the value into a surrogate pair: U+1F600 gives v = 0xF600, whose upper part 0x3D
        // makes 0xD83D and lower part 0x200 makes 0xDE00.
        const char32_t v = d.cp - 0x10000;
        block.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        block.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        block.push_back(static_cast<char16_t>(d.cp));
      }
      i += d.len;
    }
    block.push_back(u'\0');
  }
  // The extra NUL after the last entry's own ends the block.
  block.push_back(u'\0');
  return EnvironmentBlock(std::move(block));
}

Result<EnvironmentBlock> wslBlock(std::string_view key) { return environmentBlock(wslEnvironment(key)); }

std::vector<std::string> x11WSLArgs(const Config& config) {
  // "-F /dev/null" keeps the distribution's ssh configuration from changing these options, and
  // "--" makes the host an operand whatever it looks like.
  return {"--exec", "/usr/bin/ssh",
          "-F",     "/dev/null",
          "-X",     "-a",
          "-o",     "ForwardX11Trusted=no",
          "-o",     "ForwardX11Timeout=20m",
          "-o",     "StrictHostKeyChecking=ask",
          "-o",     "UpdateHostKeys=no",
          "-o",     "PermitLocalCommand=no",
          "-o",     "EscapeChar=none",
          "-o",     "ClearAllForwardings=yes",
          "-o",     "ConnectTimeout=15",
          "-l",     config.user,
          "-p",     std::to_string(config.port),
          "--",     config.host};
}

std::vector<std::string> moshWSLArgs(const std::string& address, const std::string& port) {
  return {"--exec", "/usr/bin/mosh-client", address, port};
}

std::vector<std::string> probeArgs(const std::string& program, const std::string& xSocket) {
  std::vector<std::string> args{"--exec", "/usr/bin/test", "-x", program};
  // All conditions are joined with -a into one test command, so a single exit status covers ssh,
  // xauth and the socket. An empty socket path makes it fail.
  if (program == "/usr/bin/ssh") args.insert(args.end(), {"-a", "-x", "/usr/bin/xauth", "-a", "-S", xSocket});
  return args;
}

std::string posixXSocket(std::string_view display) {
  // Removes four of the five characters and keeps the colon, so "unix:0" continues as ":0".
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return "";
  display.remove_prefix(1);
  const std::string_view number = display.substr(0, display.find('.'));
  if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), isDigit)) return "";
  // True only when a dot was found. ":10.2" gives /tmp/.X11-unix/X10, as the screen does not
  // affect the socket, while ":0." has an empty screen and is refused.
  if (number.size() < display.size()) {
    const std::string_view screen = display.substr(number.size() + 1);
    if (screen.empty() || !std::all_of(screen.begin(), screen.end(), isDigit)) return "";
  }
  return "/tmp/.X11-unix/X" + std::string(number);
}

std::vector<std::string> launchCommand(const std::vector<std::string>& launcher,
                                       const std::vector<std::string>& wslArgs) {
  std::vector<std::string> argv = launcher;
  auto from = wslArgs.begin();
  // "--exec" is an option of wsl.exe, so without a launcher it would be taken for the program to
  // run.
  if (launcher.empty() && from != wslArgs.end() && *from == "--exec") ++from;
  argv.insert(argv.end(), from, wslArgs.end());
  return argv;
}

Result<MoshConnect> parseMoshConnect(std::string_view output) {
  constexpr std::string_view kMarker = "MOSH CONNECT";
  std::optional<MoshConnect> found;
  while (!output.empty()) {
    const auto lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    // Consumes the line and its newline, or all that remains when there is none, so a last line
    // without a newline is still read and the loop ends.
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    // Other output, such as a banner, is passed over. A line that is just the marker is skipped as
    // well.
    if (line.size() <= kMarker.size() || !line.starts_with(kMarker)) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A second connect line is refused even if identical, because nothing tells which one to
    // believe.
    if (found) return kMoshReply;
    auto parsed = connectLine(line);
    if (!parsed) return parsed.error();
    found = std::move(*parsed);
  }
  if (!found) return kMoshStart;
  return std::move(*found);
}

}  // namespace kv::transport::wsl
