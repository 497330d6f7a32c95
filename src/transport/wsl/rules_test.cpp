// The pure rules of the WSL launchers: target check, environment list and block, command lines,
// the X socket of a display and the MOSH CONNECT line.
#include "transport/wsl/rules.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/private_file.h"

namespace kv::transport::wsl {
namespace {

// Checks the launcher rules against fixed inputs, starting no process and opening no connection.
// target() builds a Mosh profile that is expected to pass the check, and the validation cases
// alter a fresh copy of it, so a refusal can be traced to that change. The environment tests feed
// a map through lookup() instead of the real process variables and read the resulting secrets back
// with texts(). The other tests compare whole argument lists, UTF-16 units or parse results. Where
// a rule depends on the platform, System is passed explicitly, so both variants run on either one.
Config target(const std::string& host = "example.com") {
  Config c;
  c.kind = "mosh";
  c.allowWSL = true;
  c.host = host;
  c.user = "ana";
  c.port = 22;
  c.knownHostsPath = "/data/known_hosts";
  return c;
}

// Each row holds one edit to the valid profile and the verdict expected after it. Limits come in
// pairs, such as a user of 128 and 129 characters, so an off-by-one in either direction fails a
// row.
TEST(ValidMoshTarget, Table) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    bool want;
  } cases[] = {
      {"plain", nullptr, true},
      {"ipv4", [](Config& c) { c.host = "192.168.0.10"; }, true},
      {"ipv6", [](Config& c) { c.host = "::1"; }, true},
      {"ipv4-mapped ipv6", [](Config& c) { c.host = "::ffff:10.0.0.1"; }, true},
      {"digits and dots only", [](Config& c) { c.host = "123.456"; }, false},
      {"ipv4 with leading zero", [](Config& c) { c.host = "010.0.0.1"; }, false},
      {"label ends in hyphen", [](Config& c) { c.host = "bad-.example.com"; }, false},
      {"label starts with hyphen", [](Config& c) { c.host = "-bad.example.com"; }, false},
      {"trailing dot", [](Config& c) { c.host = "example.com."; }, true},
      {"two trailing dots", [](Config& c) { c.host = "example.com.."; }, false},
      {"only a dot", [](Config& c) { c.host = "."; }, false},
      {"underscore label", [](Config& c) { c.host = "_srv.example"; }, true},
      {"63-character label", [](Config& c) { c.host = std::string(63, 'a') + ".io"; }, true},
      {"64-character label", [](Config& c) { c.host = std::string(64, 'a') + ".io"; }, false},
      {"253 characters",
       [](Config& c) {
         // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253, the longest
         // host allowed.
         c.host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                  std::string(61, 'd');
       },
       true},
      {"254 characters",
       [](Config& c) {
         // One more character in the last label gives 254. Every label still has at most 63
         // characters, so only the limit on the whole name can refuse this host.
         c.host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                  std::string(62, 'd');
       },
       false},
      {"empty host", [](Config& c) { c.host = ""; }, false},
      {"host option", [](Config& c) { c.host = "-oProxyCommand=x"; }, false},
      {"host with space", [](Config& c) { c.host = "a b"; }, false},
      {"bracketed ipv6", [](Config& c) { c.host = "[::1]"; }, false},
      {"port 0", [](Config& c) { c.port = 0; }, false},
      {"port 65535", [](Config& c) { c.port = 65535; }, true},
      {"port 65536", [](Config& c) { c.port = 65536; }, false},
      {"user of 128", [](Config& c) { c.user = std::string(128, 'u'); }, true},
      {"user of 129", [](Config& c) { c.user = std::string(129, 'u'); }, false},
      {"user starts with dot", [](Config& c) { c.user = ".ana"; }, false},
      {"user starts with hyphen", [](Config& c) { c.user = "-ana"; }, false},
      {"user with dot and hyphen", [](Config& c) { c.user = "_a.n-a"; }, true},
      {"user with at", [](Config& c) { c.user = "a@b"; }, false},
      {"empty user", [](Config& c) { c.user = ""; }, false},
      {"key file", [](Config& c) { c.keyPath = "/k/id"; }, false},
      {"jump host",
       [](Config& c) {
         // The entry's contents do not matter here: having any jump host at all is enough for
         // refusal.
         c.jumpHosts.push_back({"j", "u", "", 22});
       },
       false},
      {"relative trust file", [](Config& c) { c.knownHostsPath = "known_hosts"; }, false},
      {"no trust file", [](Config& c) { c.knownHostsPath = ""; }, false},
  };
  // The profile is rebuilt for every row, so an edit cannot leak into the next case.
  for (const auto& c : cases) {
    Config cfg = target();
    // The "plain" row has a null function, and calling an empty std::function would throw, hence
    // the test first.
    if (c.change) c.change(cfg);
    // The system is fixed to POSIX because the profile's trust file, /data/known_hosts, is
    // absolute only under that rule; with the default argument the accepted rows would fail on
    // Windows.
    EXPECT_EQ(validMoshTarget(cfg, System::kPosix), c.want) << c.name;
  }
}

// The same path must change verdict with the system argument: a drive path is absolute only for
// Windows, and a leading slash without a drive is absolute only for POSIX.
TEST(ValidMoshTarget, TrustFileIsAbsoluteForTheSystem) {
  Config c = target();
  c.knownHostsPath = R"(C:\Users\ana\AppData\Roaming\Kestrelvane\known_hosts)";
  EXPECT_TRUE(validMoshTarget(c, System::kWindows));
  EXPECT_FALSE(validMoshTarget(c, System::kPosix));
  c.knownHostsPath = "/data/known_hosts";
  EXPECT_FALSE(validMoshTarget(c, System::kWindows));
}

// Copies the entries into ordinary strings so that gtest can compare and print them. The copies
// are not wiped, which is acceptable only because the keys here are made up.
std::vector<std::string> texts(const std::vector<Secret>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) out.emplace_back(e.view());
  return out;
}

// The closure owns the map, so the lookup stays usable after the caller's temporary is gone. An
// unknown name gives "", as EnvLookup requires, which makes unset and empty variables look the
// same to the rules.
EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(WslEnvironment, WindowsListIsSortedAndCarriesOnlyItsVariables) {
  // PATH and HOME are set but are not in the Windows table, so they show that the list is built
  // from permitted names and not by filtering the whole environment.
  const auto vars = lookup({{"SYSTEMROOT", R"(C:\Windows)"},
                            {"WINDIR", R"(C:\Windows)"},
                            {"USERPROFILE", R"(C:\Users\ana)"},
                            {"APPDATA", ""},  // set but empty: left out
                            {"TEMP", R"(C:\Temp)"},
                            {"PATH", R"(C:\bin)"},
                            {"HOME", "/home/ana"}});
  EXPECT_EQ(texts(wslEnvironment("", vars, System::kWindows)),
            (std::vector<std::string>{"COLORTERM=truecolor", "LC_ALL=C.UTF-8", R"(SYSTEMROOT=C:\Windows)",
                                      R"(TEMP=C:\Temp)", "TERM=xterm-256color", R"(USERPROFILE=C:\Users\ana)",
                                      R"(WINDIR=C:\Windows)", "WSLENV=TERM/u:COLORTERM/u:LC_ALL/u"}));
  // With a key, MOSH_KEY must appear twice: as a variable of its own and as a name in WSLENV,
  // without which WSL would not pass it into the distribution.
  EXPECT_EQ(texts(wslEnvironment("k3y", lookup({}), System::kWindows)),
            (std::vector<std::string>{"COLORTERM=truecolor", "LC_ALL=C.UTF-8", "MOSH_KEY=k3y", "TERM=xterm-256color",
                                      "WSLENV=TERM/u:COLORTERM/u:LC_ALL/u:MOSH_KEY/u"}));
}

TEST(WslEnvironment, PosixListHasTheCounterpartsAndNoWslenv) {
  const auto vars = lookup({{"HOME", "/home/ana"},
                            {"DISPLAY", ":3"},
                            {"TMP", "/tmp"},  // a Windows name: not passed here
                            {"SSH_AUTH_SOCK", "/run/agent"},
                            {"LD_PRELOAD", "/x.so"}});
  // Only HOME and DISPLAY come from the lookup. The agent socket and the preload variable must not
  // reach the client, and no WSLENV is added because there is no distribution boundary to cross.
  EXPECT_EQ(texts(wslEnvironment("k3y", vars, System::kPosix)),
            (std::vector<std::string>{"COLORTERM=truecolor", "DISPLAY=:3", "HOME=/home/ana", "LC_ALL=C.UTF-8",
                                      "MOSH_KEY=k3y", "TERM=xterm-256color"}));
}

TEST(EnvironmentBlock, Utf16WithNulsAndRefusesEmbeddedNul) {
  std::vector<Secret> entries;
  entries.emplace_back("A=\xC3\xA9");          // é
  entries.emplace_back("B=\xF0\x9F\x98\x80");  // U+1F600: a surrogate pair
  entries.emplace_back("C=\xFF!");             // invalid byte: U+FFFD
  auto block = environmentBlock(entries);
  ASSERT_TRUE(block.ok());
  // The length is explicit because the literal contains NULs. The entries take 4, 5 and 5 units
  // with their terminators, the emoji counting as two, and the final NUL makes 15.
  EXPECT_EQ(block->units(), std::u16string(u"A=\u00E9\0B=\xD83D\xDE00\0C=\uFFFD!\0\0", 15));

  // With no entries only the closing NUL remains, so the block is never zero units long.
  auto empty = environmentBlock({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->units(), std::u16string(1, u'\0'));

  // The length of 5 keeps the NUL and the y after it; without it the string would stop at "D=x".
  // The three earlier entries are still valid, so this also shows that one bad entry fails the
  // whole block.
  entries.emplace_back(std::string("D=x\0y", 5));
  auto bad = environmentBlock(entries);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(platform::fserr::invalidArgument()));
  EXPECT_EQ(bad.error().text(), "invalid argument");
}

TEST(EnvironmentBlock, WipeZeroesAndEmpties) {
  EnvironmentBlock b(u"MOSH_KEY=secret");
  // The pointer is taken before the wipe so that the loop can look at the old storage. An empty
  // string alone would show only that the length was reset, not that the 15 units of text were
  // overwritten.
  const char16_t* data = b.units().data();
  b.wipe();
  EXPECT_TRUE(b.units().empty());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(data[i], u'\0');
}

TEST(CommandLines, X11MoshAndProbe) {
  Config c = target("host.example");
  c.user = "ana";
  c.port = 2222;
  const auto x11 = x11WSLArgs(c);
  // The count is 2 for the program, 2 for -F, 2 for -X and -a, 16 for eight -o pairs and 6 for
  // user, port and host. The "--" before the host ends option parsing, so a host cannot be taken
  // for an option.
  ASSERT_EQ(x11.size(), 28u);
  EXPECT_EQ(x11, (std::vector<std::string>{"--exec", "/usr/bin/ssh",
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
                                           "-l",     "ana",
                                           "-p",     "2222",
                                           "--",     "host.example"}));
  // The session key is not among the arguments, which other processes may be able to list; it
  // travels in MOSH_KEY instead.
  EXPECT_EQ(moshWSLArgs("10.0.0.1", "60001"),
            (std::vector<std::string>{"--exec", "/usr/bin/mosh-client", "10.0.0.1", "60001"}));
  // The socket is passed but must be ignored, since mosh-client needs no X display.
  EXPECT_EQ(probeArgs("/usr/bin/mosh-client", kWSLgSocket),
            (std::vector<std::string>{"--exec", "/usr/bin/test", "-x", "/usr/bin/mosh-client"}));
  // The -a operators join the three checks, so a single exit code of 0 means that ssh, xauth and
  // the socket are all there.
  EXPECT_EQ(probeArgs("/usr/bin/ssh", kWSLgSocket),
            (std::vector<std::string>{"--exec", "/usr/bin/test", "-x", "/usr/bin/ssh", "-a", "-x", "/usr/bin/xauth",
                                      "-a", "-S", "/mnt/wslg/.X11-unix/X0"}));

  // With wsl.exe in front everything stays; with no launcher the program after --exec runs itself.
  const std::vector<std::string> wsl{R"(C:\Windows\System32\wsl.exe)", "--cd", "~"};
  EXPECT_EQ(launchCommand(wsl, moshWSLArgs("::1", "1")),
            (std::vector<std::string>{R"(C:\Windows\System32\wsl.exe)", "--cd", "~", "--exec", "/usr/bin/mosh-client",
                                      "::1", "1"}));
  // Without a launcher, "--exec" must go too, because it is an option of wsl.exe and would
  // otherwise be run as the program.
  EXPECT_EQ(launchCommand({}, moshWSLArgs("::1", "1")), (std::vector<std::string>{"/usr/bin/mosh-client", "::1", "1"}));
}

// The screen number is dropped, so ":12.1" gives X12. The number goes into a file path, so
// anything but digits there must give "", as ":1/../../etc" shows.
TEST(PosixXSocket, Displays) {
  const struct {
    const char* display;
    const char* want;
  } cases[] = {
      {":0", "/tmp/.X11-unix/X0"},
      {":12.1", "/tmp/.X11-unix/X12"},
      {"unix:7", "/tmp/.X11-unix/X7"},
      {"localhost:10.0", ""},
      {"", ""},
      {":", ""},
      {":1.", ""},
      {":x", ""},
      {":1/../../etc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(posixXSocket(c.display), c.want) << c.display;
}

constexpr const char* kKey = "4NeCCgvZFe2RnPgrcU1PQw";  // 22 characters, 16 bytes

// A bare "MOSH CONNECT" line is skipped, and so is a marker later in a line, even with a bad port
// and key after it. The port comes back as its decimal value, so 00022 becomes 22.
TEST(ParseMoshConnect, Accepted) {
  const struct {
    const char* name;
    std::string output;
    const char* port;
  } cases[] = {
      {"banner first, CR LF", "\r\nmosh-server (mosh 1.4.0)\r\nMOSH CONNECT 60001 " + std::string(kKey) + "\r\n",
       "60001"},
      {"no final newline", "MOSH CONNECT 60001 " + std::string(kKey), "60001"},
      {"leading zeros dropped", "MOSH CONNECT 00022 " + std::string(kKey) + "\n", "22"},
      {"highest port", "MOSH CONNECT 65535 " + std::string(kKey) + "\n", "65535"},
      {"lines shorter than the marker skipped", "MOSH CONNECT\nMOSH\nMOSH CONNECT 1 " + std::string(kKey) + "\n", "1"},
      {"marker not at the start", "x MOSH CONNECT 9 bad\nMOSH CONNECT 2 " + std::string(kKey) + "\n", "2"},
  };
  for (const auto& c : cases) {
    auto got = parseMoshConnect(c.output);
    // This has to be an ASSERT: the lines below read the value, which a failed result does not
    // have.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->port, c.port) << c.name;
    EXPECT_EQ(got->key.view(), kKey) << c.name;
  }
}

// kMoshReply means that a marker line was found but was malformed or repeated; kMoshStart means
// that none was found. Any character right after the marker makes the line count, so "MOSH
// CONNECTED" and a marker followed by CR are malformed, not skipped. Leading zeros count towards
// the limit of five digits, so 060001 is refused although its value fits. The 22 characters carry
// 132 bits for a 128-bit key, and the four spare bits must be zero.
TEST(ParseMoshConnect, Refused) {
  const std::string key(kKey);
  const struct {
    const char* name;
    std::string output;
    const Error& want;
  } cases[] = {
      {"two lines", "MOSH CONNECT 60001 " + key + "\nMOSH CONNECT 60002 " + key + "\n", kMoshReply},
      {"second one malformed", "MOSH CONNECT 60001 " + key + "\nMOSH CONNECTED\n", kMoshReply},
      {"port 0", "MOSH CONNECT 0 " + key + "\n", kMoshReply},
      {"port 65536", "MOSH CONNECT 65536 " + key + "\n", kMoshReply},
      {"six digits", "MOSH CONNECT 060001 " + key + "\n", kMoshReply},
      {"no port", "MOSH CONNECT  " + key + "\n", kMoshReply},
      {"signed port", "MOSH CONNECT +6000 " + key + "\n", kMoshReply},
      {"key of 21", "MOSH CONNECT 60001 " + key.substr(1) + "\n", kMoshReply},
      {"key of 23", "MOSH CONNECT 60001 " + key + "A\n", kMoshReply},
      {"padded key", "MOSH CONNECT 60001 " + key.substr(0, 21) + "=\n", kMoshReply},
      {"url-safe alphabet", "MOSH CONNECT 60001 " + key.substr(0, 20) + "-_\n", kMoshReply},
      {"spare bits set", "MOSH CONNECT 60001 " + key.substr(0, 21) + "x\n", kMoshReply},
      {"trailing space", "MOSH CONNECT 60001 " + key + " \n", kMoshReply},
      {"two CRs", "MOSH CONNECT 60001 " + key + "\r\r\n", kMoshReply},
      {"only the marker and CR", "MOSH CONNECT\r\n", kMoshReply},
      {"lower case marker is not one", "mosh connect 60001 " + key + "\n", kMoshStart},
      {"nothing", "", kMoshStart},
      {"banner only", "mosh-server (mosh 1.4.0)\n[mosh-server detached, pid = 7]\n", kMoshStart},
  };
  for (const auto& c : cases) {
    auto got = parseMoshConnect(c.output);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().text();
    // Looks for the first ten characters of the key, because an error text may be shown or logged
    // and must not quote the line it refused.
    EXPECT_EQ(got.error().text().find(key.substr(0, 10)), std::string::npos) << c.name;
  }
  EXPECT_EQ(kMoshReply.text(), "Resposta inválida do mosh-server.");
  EXPECT_EQ(kMoshStart.text(),
            "Não foi possível iniciar o Mosh. Confira o mosh-server e o suporte a UTF-8 no destino.");
}

}  // namespace
}  // namespace kv::transport::wsl
