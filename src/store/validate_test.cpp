// Profile validation: the character classes, the predicates and every message of the cleaning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/text.h"
#include "store/validate.h"

namespace kv::store {
namespace {

TEST(TextClasses, RangeEdges) {
  struct Case {
    char32_t c;
    bool control, format, invalidRemote, lineBreak, space;
  };
  const std::vector<Case> cases = {
      {0x00, true, false, true, false, false},     {0x0A, true, false, true, true, true},
      {0x1F, true, false, true, false, false},     {0x20, false, false, false, false, true},
      {0x7E, false, false, false, false, false},   {0x7F, true, false, true, false, false},
      {0x85, true, false, true, true, true},       {0x9F, true, false, true, false, false},
      {0xA0, false, false, false, false, true},    {0xAC, false, false, false, false, false},
      {0xAD, false, true, true, false, false},     {0x0605, false, true, true, false, false},
      {0x0606, false, false, false, false, false}, {0x0891, false, true, true, false, false},
      {0x200A, false, false, false, false, true},  {0x200B, false, true, true, false, false},
      {0x2028, false, false, true, true, true},     {0x2029, false, false, true, true, true},
      {0x2064, false, true, true, false, false},   {0x2065, false, false, false, false, false},
      {0x206F, false, true, true, false, false},   {0xFEFF, false, true, true, false, false},
      {0xFFFB, false, true, true, false, false},   {0xFFFC, false, false, false, false, false},
      {0x110BD, false, true, true, false, false},  {0x1343F, false, true, true, false, false},
      {0x13440, false, false, false, false, false}, {0x1D17A, false, true, true, false, false},
      {0xE0001, false, true, true, false, false},  {0xE001F, false, false, false, false, false},
      {0xE007F, false, true, true, false, false},  {0xE0080, false, false, false, false, false},
      {0x3000, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(isControlChar(c.c), c.control);
    EXPECT_EQ(isFormatChar(c.c), c.format);
    EXPECT_EQ(isInvalidRemoteChar(c.c), c.invalidRemote);
    EXPECT_EQ(isLineBreak(c.c), c.lineBreak);
    EXPECT_EQ(isWhiteSpace(c.c), c.space);
  }
}

TEST(TextClasses, Utf8Handling) {
  EXPECT_TRUE(hasInvalidRemoteChar("a\xC2\x85"));      // U+0085 encoded
  EXPECT_FALSE(hasInvalidRemoteChar("a\x85"));         // a stray byte is no character
  EXPECT_TRUE(hasInvalidRemoteChar("x\xE2\x80\x8B"));  // U+200B
  EXPECT_TRUE(hasInvalidRemoteChar("\xF3\xA0\x80\x81"));  // U+E0001
  EXPECT_FALSE(hasInvalidRemoteChar("\xED\xA0\x80"));  // an encoded surrogate is invalid UTF-8
  EXPECT_EQ(trimSpace("  a b \t"), "a b");
  EXPECT_EQ(trimSpace("\xE3\x80\x80" "a\xC2\xA0"), "a");
  EXPECT_EQ(trimSpace("\xFF "), "\xFF");
  EXPECT_EQ(trimSpace(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // U+200B is no white space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Predicates, QuickHostValid) {
  const std::string label63(63, 'a');
  std::string name253;
  while (name253.size() < 253) name253 += (name253.empty() ? "" : ".") + std::string(9, 'b');
  name253.resize(253);
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"1.2.3.4", true},           {"0.0.0.0", true},          {"255.255.255.255", true},
      {"999.1.1.1", false},        {"1.2.3.256", false},       {"1.2.3", false},
      {"01.2.3.4", false},         {"1.2.3.4.5", false},       {"1.2.3.", false},
      {"::1", true},               {"::", true},               {"2001:db8::", true},
      {"1:2:3:4:5:6:7:8", true},   {"1:2:3:4:5:6:7::", true},  {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false},        {":1::", false},
      {"1:", false},               {"12345::", false},         {"::ffff:1.2.3.4", true},
      {"::ffff:1.2.3.400", false}, {"fe80::1%eth0", true},     {"fe80::1%12", true},
      {"fe80::1%", false},         {"fe80::1%a b", false},     {"[::1]", false},
      {"server", true},            {"my_host.lan", true},      {"host.", true},
      {"host..", false},           {"a..b", false},            {".a", false},
      {"-a.com", false},           {"a-.com", false},          {"a-b.c_d", true},
      {"", false},                 {".", false},               {label63 + ".x", true},
      {label63 + "a.x", false},    {name253, true},            {name253 + "c", false},
      {"h\xC3\xA9st", false},      {"a b", false},             {"a:b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quickHostValid(c.host), c.valid) << c.host;
  }
}

TEST(Predicates, SSHDestination) {
  const struct {
    std::string host, user;
    bool valid;
  } cases[] = {
      {"server", "ana", true},         {"server", "ana maria", true},   {"", "ana", false},
      {"server", "", false},           {"ana@server", "ana", false},    {"a/b", "ana", false},
      {"a\\b", "ana", false},          {"server", "a:b", false},        {"ser ver", "ana", false},
      {"server\xC2\xA0", "ana", false}, {"server", "an\xE2\x80\x8Bna", false},
      {"server", "ana\xE2\x80\xA8", false}, {"server", "an\x7F", false}, {"server", "an\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSSHDestination(c.host, c.user), c.valid) << c.host << " / " << c.user;
  }
}

TEST(Predicates, KeyReference) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"C:\\Users\\ana\\.ssh\\id_ed25519", true},
      {"----BEGIN", true},
      {"a\nb", false},
      {"a\rb", false},
      {"a\xC2\x85" "b", false},
      {"a\xE2\x80\xA9", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", false},
      {"x -----begin rsa private key", false},
      {"-----BEG\xC4\xB1N", false},  // dotless i upper-cases to I
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validKeyReference(c.text), c.valid) << c.text;
  }
}

TEST(Predicates, SerialIdentity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"0403:6001:A50285BI", true}, {"0403:6001: x ", true},    {"0403:6001:X:Y", true},
      {"0403:6001:  ", false},      {"0403:6001:", false},      {"0403:6001", false},
      {"0403:600a:X", false},       {"0403:60G1:X", false},     {"403:6001:X", false},
      {"04031:6001:X", false},      {"0403:6001:X\x7F", false}, {"0403:6001:X\xC2\x85", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSerialIdentity(c.text), c.valid) << c.text;
  }
}

Profile ssh() {
  Profile p;
  p.kind = "ssh";
  p.host = "server";
  p.user = "ana";
  return p;
}
Profile remote(const char* kind, const char* host, int64_t port) {
  Profile p;
  p.kind = kind;
  p.host = host;
  p.port = port;
  return p;
}
Profile kindOnly(const char* kind) {
  Profile p;
  p.kind = kind;
  return p;
}
Profile serial() {
  Profile p;
  p.kind = "serial";
  p.serialDevice = "COM3";
  return p;
}
JumpHost hop(const char* host, int64_t port = 0) { return JumpHost{host, "jump", port, ""}; }

using Edit = std::function<void(Profile&)>;

TEST(Normalized, Failures) {
  const std::string big(kMaxFieldBytes + 1, 'x');
  const struct {
    const char* what;
    Profile base;
    Edit edit;
    std::string message;
  } cases[] = {
      {"shell on ssh", ssh(), [](Profile& p) { p.localShell = "cmd"; }, "a escolha de shell exige um terminal local"},
      {"unknown shell", kindOnly("local"), [](Profile& p) { p.localShell = "bash"; }, "shell local inválido"},
      {"telnet enter on ssh", ssh(), [](Profile& p) { p.telnetEnter = "cr"; }, "Perfil, identidade ou rota inválidos."},
      {"rdp clipboard on vnc", remote("vnc", "h", 5900), [](Profile& p) { p.rdpClipboard = true; },
       "Perfil, identidade ou rota inválidos."},
      {"rdp size on ssh", ssh(), [](Profile& p) { p.rdpSize = "auto"; }, "Perfil, identidade ou rota inválidos."},
      {"pasted key", ssh(), [](Profile& p) { p.keyPath = "-----BEGIN OPENSSH PRIVATE KEY-----"; },
       "Perfil, identidade ou rota inválidos."},
      {"sftp directory with line break", ssh(), [](Profile& p) { p.kind = "sftp"; p.workingDirectory = "/a\nb"; },
       "Perfil, identidade ou rota inválidos."},
      {"zero-width host on ssh", ssh(), [](Profile& p) { p.host = "ser\xE2\x80\x8Bver"; }, "Destino remoto inválido."},
      {"soft hyphen user on telnet", remote("telnet", "h", 23), [](Profile& p) { p.user = "a\xC2\xAD"; },
       "Destino remoto inválido."},
      {"vnc without port", remote("vnc", "h", 0), nullptr, "Destino remoto inválido."},
      {"vnc with user", remote("vnc", "h", 5900), [](Profile& p) { p.user = "ana"; }, "Destino remoto inválido."},
      {"digits-and-dots host", remote("vnc", "999.1.1.1", 5900), nullptr, "Destino remoto inválido."},
      {"empty label", remote("telnet", "a..b", 23), nullptr, "Destino remoto inválido."},
      {"telnet with key", remote("telnet", "h", 23), [](Profile& p) { p.keyPath = "k"; }, "Destino remoto inválido."},
      {"telnet user with colon", remote("telnet", "h", 23), [](Profile& p) { p.user = "a:b"; }, "Destino remoto inválido."},
      {"ftp without user", remote("ftp", "h", 21), nullptr, "Destino remoto inválido."},
      {"rdp size", remote("rdp", "h", 3389), [](Profile& p) { p.rdpSize = "800x600"; }, "Destino remoto inválido."},
      {"x11 pasted key", remote("x11", "h", 22), [](Profile& p) { p.user = "ana"; p.keyPath = "-----BEGIN"; },
       "Destino remoto inválido."},
      {"long name", ssh(), [&](Profile& p) { p.name = big; }, "campo do perfil inválido"},
      {"NUL in working directory", ssh(), [](Profile& p) { p.workingDirectory = std::string("a\0b", 3); },
       "campo do perfil inválido"},
      {"NUL in group of local", kindOnly("local"), [](Profile& p) { p.group = std::string("g\0", 2); },
       "campo do perfil inválido"},
      {"long id", ssh(), [&](Profile& p) { p.id = big; }, "campo do perfil inválido"},
      {"nine hops", ssh(), [](Profile& p) { p.jumpHosts.assign(9, hop("j")); }, "a rota aceita até 8 saltos SSH"},
      {"hop on telnet", remote("telnet", "h", 23), [](Profile& p) { p.jumpHosts = {hop("j")}; },
       "saltos SSH exigem um perfil SSH"},
      {"hop port", ssh(), [](Profile& p) { p.jumpHosts = {hop("j"), hop("k", 65536)}; }, "dados inválidos no salto SSH 2"},
      {"hop without user", ssh(), [](Profile& p) { p.jumpHosts = {JumpHost{"j", " ", 22, ""}}; },
       "dados inválidos no salto SSH 1"},
      {"hop pasted key", ssh(), [](Profile& p) { p.jumpHosts = {hop("j"), hop("k"), JumpHost{"l", "u", 0, "a\nb"}}; },
       "dados inválidos no salto SSH 3"},
      {"at sign in host", ssh(), [](Profile& p) { p.host = "ana@server"; }, "informe host e usuário SSH"},
      {"blank user", ssh(), [](Profile& p) { p.user = "  "; }, "informe host e usuário SSH"},
      {"blank inside host", ssh(), [](Profile& p) { p.host = "ser ver"; }, "informe host e usuário SSH"},
      {"port too big", ssh(), [](Profile& p) { p.port = 65536; }, "porta SSH inválida"},
      {"negative port", ssh(), [](Profile& p) { p.port = -1; }, "porta SSH inválida"},
      {"no serial device", kindOnly("serial"), nullptr, "informe a porta serial"},
      {"nine data bits", serial(), [](Profile& p) { p.dataBits = 9; }, "parâmetros de porta serial inválidos"},
      {"three stop bits", serial(), [](Profile& p) { p.stopBits = 3; }, "parâmetros de porta serial inválidos"},
      {"negative baud", serial(), [](Profile& p) { p.baudRate = -1; }, "parâmetros de porta serial inválidos"},
      {"parity case", serial(), [](Profile& p) { p.parity = "None"; }, "paridade serial inválida"},
      {"flow control", serial(), [](Profile& p) { p.flowControl = "hardware"; }, "controle de fluxo serial inválido"},
      {"rtscts with RTS", serial(), [](Profile& p) { p.flowControl = "rtscts"; p.serialRTS = true; },
       "o controle RTS/CTS gerencia a linha RTS"},
      {"blank serial number", serial(), [](Profile& p) { p.serialIdentity = "0403:6001: "; }, "identidade USB inválida"},
      {"two-part identity", serial(), [](Profile& p) { p.serialIdentity = "0403:6001"; }, "identidade USB inválida"},
      {"lower-case id", serial(), [](Profile& p) { p.serialIdentity = "0403:600a:X"; }, "identidade USB inválida"},
      {"non-hex id", serial(), [](Profile& p) { p.serialIdentity = "04G3:6001:X"; }, "identidade USB inválida"},
      {"capital kind", ssh(), [](Profile& p) { p.kind = "SSH"; }, "tipo de sessão ainda indisponível"},
      {"empty kind", ssh(), [](Profile& p) { p.kind = ""; }, "tipo de sessão ainda indisponível"},
      {"mosh user", remote("mosh", "h", 22), [](Profile& p) { p.user = "-ana"; }, "Verifique o nome de usuário SSH."},
      {"x11 without user", remote("x11", "h", 22), nullptr, "Verifique o nome de usuário SSH."},
      {"mosh long user", remote("mosh", "h", 22), [](Profile& p) { p.user = "a" + std::string(128, 'b'); },
       "Verifique o nome de usuário SSH."},
      {"telnet enter", remote("telnet", "h", 23), [](Profile& p) { p.telnetEnter = "CRLF"; },
       "Sequência de Enter inválida para Telnet."},
  };
  for (const auto& c : cases) {
    Profile p = c.base;
    if (c.edit) c.edit(p);
    const auto r = Normalized(p);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

TEST(Normalized, Results) {
  const struct {
    const char* what;
    Profile base;
    Edit edit;
    std::function<void(const Profile&)> check;
  } cases[] = {
      {"ssh defaults", ssh(), nullptr,
       [](const Profile& p) {
         EXPECT_EQ(p.port, 22);
         EXPECT_EQ(p.name, "ana@server");
         EXPECT_TRUE(p.jumpHostsSet);
         EXPECT_TRUE(p.jumpHosts.empty());
       }},
      {"trimmed fields", ssh(),
       [](Profile& p) {
         p.name = "\t Box \xC2\xA0";
         p.host = " server ";
         p.user = " ana maria ";
         p.group = "  Lab ";
       },
       [](const Profile& p) {
         EXPECT_EQ(p.name, "Box");
         EXPECT_EQ(p.host, "server");
         EXPECT_EQ(p.user, "ana maria");
         EXPECT_EQ(p.group, "Lab");
       }},
      {"invalid UTF-8 kept", ssh(), [](Profile& p) { p.user = "an\xFF"; },
       [](const Profile& p) { EXPECT_EQ(p.user, "an\xFF"); }},
      {"hops", ssh(), [](Profile& p) { p.jumpHosts = {JumpHost{" j1 ", " u ", 0, "k"}, hop("j2", 2222)}; },
       [](const Profile& p) {
         ASSERT_EQ(p.jumpHosts.size(), 2u);
         EXPECT_EQ(p.jumpHosts[0], (JumpHost{"j1", "u", 22, "k"}));
         EXPECT_EQ(p.jumpHosts[1].port, 2222);
       }},
      {"eight hops on x11", remote("x11", "h", 22), [](Profile& p) { p.user = "ana"; p.jumpHosts.assign(8, hop("j")); },
       [](const Profile& p) { EXPECT_EQ(p.jumpHosts.size(), 8u); }},
      {"vnc IPv6 brackets", remote("vnc", "[::1]", 5900), nullptr,
       [](const Profile& p) {
         EXPECT_EQ(p.host, "::1");
         EXPECT_EQ(p.name, "VNC \xC2\xB7 ::1");
       }},
      {"underscore label", remote("vnc", "my_host.lan", 5900), nullptr,
       [](const Profile& p) { EXPECT_EQ(p.host, "my_host.lan"); }},
      {"IPv4 host", remote("telnet", "10.0.0.1", 23), [](Profile& p) { p.user = "root"; p.telnetEnter = "crlf"; },
       [](const Profile& p) {
         EXPECT_EQ(p.user, "root");
         EXPECT_EQ(p.name, "TELNET \xC2\xB7 10.0.0.1");
       }},
      {"remote clears serial and directory", remote("rdp", "h", 3389),
       [](Profile& p) {
         p.workingDirectory = "/w";
         p.serialDevice = "COM1";
         p.serialIdentity = "x";
         p.serialDTR = p.serialRTS = true;
         p.baudRate = 115200;
         p.rdpSize = "1920x1080";
         p.rdpClipboard = true;
       },
       [](const Profile& p) {
         EXPECT_EQ(p.workingDirectory, "");
         EXPECT_EQ(p.serialDevice, "");
         EXPECT_EQ(p.serialIdentity, "");
         EXPECT_FALSE(p.serialDTR || p.serialRTS);
         EXPECT_EQ(p.baudRate, 115200);
         EXPECT_EQ(p.rdpSize, "1920x1080");
       }},
      {"x11 keeps key", remote("x11", "h", 22), [](Profile& p) { p.user = "ana.b-c"; p.keyPath = "id"; },
       [](const Profile& p) { EXPECT_EQ(p.keyPath, "id"); }},
      {"serial defaults", serial(), nullptr,
       [](const Profile& p) {
         EXPECT_EQ(p.baudRate, 9600);
         EXPECT_EQ(p.dataBits, 8);
         EXPECT_EQ(p.stopBits, 1);
         EXPECT_EQ(p.parity, "none");
         EXPECT_EQ(p.flowControl, "none");
         EXPECT_EQ(p.name, "COM3");
       }},
      {"serial identity", serial(),
       [](Profile& p) {
         p.serialIdentity = "0403:6001:A50285BI";
         p.flowControl = "rtscts";
         p.serialDTR = true;
         p.host = "\x01";  // not a remote kind: host is not checked
       },
       [](const Profile& p) { EXPECT_EQ(p.serialIdentity, "0403:6001:A50285BI"); }},
      {"local", kindOnly("local"), [](Profile& p) { p.localShell = "pwsh"; },
       [](const Profile& p) {
         EXPECT_EQ(p.name, "Terminal local");
         EXPECT_EQ(p.localShell, "pwsh");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = c.base;
    if (c.edit) c.edit(p);
    const auto r = Normalized(p);
    ASSERT_TRUE(r.ok()) << r.error().text();
    c.check(*r);
  }
}

TEST(NormalizedSession, KindsAndTelnetUser) {
  Profile telnet = remote("telnet", "h", 23);
  telnet.user = "root";
  const auto stored = Normalized(telnet);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->user, "root");
  const auto opened = NormalizedSession(telnet);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->user, "");

  for (const char* kind : {"SSH", "vnc", "rdp", "ftp", ""}) {
    Profile p = ssh();
    p.kind = kind;
    const auto r = NormalizedSession(p);
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().text(), "Protocolo ainda não suportado.") << kind;
  }
  Profile bad = ssh();
  bad.port = 70000;
  const auto r = NormalizedSession(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "porta SSH inválida");
}

}  // namespace
}  // namespace kv::store
