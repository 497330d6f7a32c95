// Desktop sessions through the core against real TigerVNC Xvnc servers: every accepted security
// type (pixels compared with what was drawn), the refused ones, keys and pointer reaching the
// display, the clipboard both ways, "desktop.open" refusals, and a desktop through an SSH session.
#include <gtest/gtest.h>

// Tables leave trailing members of their cases at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "ssh_session.h"
#include "xvnc.h"

namespace kv::e2e {
namespace {

using testpeer::VncCerts;
using testpeer::Xvnc;

// Both sides of the desktop frames start with these 36 characters. In the records sent to the core
// index 36 holds the kind byte; in pixel frames coming back it holds the high byte of x. Changing
// the length would shift the offsets in nextPixels and in the key and pointer test.
const std::string kID = "3f7d0c1e-2b4a-4c6d-8e9f-0a1b2c3d4e5f";

// Builds the members that follow the request's own ones, so the result starts with a comma and
// `options` must be empty or start with one too. Nothing is escaped, so the host must need no JSON
// escaping.
std::string desktopOpen(int port, const std::string& options, const std::string& host = "127.0.0.1") {
  return ",\"session\":\"" + kID + "\",\"profile\":{\"kind\":\"vnc\",\"host\":\"" + host + "\",\"port\":" +
         std::to_string(port) + "}" + options;
}

// OpenSSL takes its default trust locations from these two variables. Pointing the directory at a
// path that does not exist keeps the machine's own certificate directory out of the result, so the
// test CA has to be what makes a server certificate verify.
CoreOptions trustingTestCA() { return CoreOptions{.env = {{"SSL_CERT_FILE", VncCerts::get().ca}, {"SSL_CERT_DIR", "/nonexistent"}}}; }

// Opens the desktop, answering a password question with `password` when one comes. The final
// state event ("ready" or "failed").
std::optional<Message> openDesktop(Core& core, int port, const std::string& options, const std::string& password = "",
                                   const std::string& host = "127.0.0.1") {
  // The order is fixed: the request is answered with "result" first, the "connecting" state
  // follows, and only then does the loop wait for a question or an outcome. A refused
  // "desktop.open" therefore shows up here and not as a "failed" state.
  EXPECT_TRUE(core.request("o", "desktop.open", desktopOpen(port, options, host)));
  auto opened = core.reply("o");
  EXPECT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
  auto connecting = core.nextEvent(kID, "state");
  EXPECT_TRUE(connecting && connecting->str("state") == "connecting");
  // Each turn takes one event. A password question is answered and the loop waits again; a state
  // ends it, so a wrong password comes back to the caller as "failed".
  for (;;) {
    auto m = core.next([](const Message& m) {
      return m.str("session") == kID && (m.str("event") == "state" || m.str("event") == "auth");
    });
    // An empty result means that nothing arrived in time, which is why callers assert on the
    // optional before reading it.
    if (!m || m->str("event") == "state") return m;
    EXPECT_EQ(m->str("kind"), "vnc-password");
    EXPECT_EQ(m->str("host"), host + ":" + std::to_string(port));
    EXPECT_EQ(m->str("user"), "");
    EXPECT_FALSE(m->boolean("echo"));
    // The challengeID of the question is sent back, tying the answer to it. The password goes into
    // the JSON unescaped, so test passwords must hold no quotes or backslashes.
    EXPECT_TRUE(core.request("a", "auth.respond", ",\"session\":\"" + kID + "\",\"challengeID\":\"" +
                                                      m->str("challengeID") + "\",\"answer\":\"" + password + "\""));
    (void)core.reply("a");
  }
}

// The first pixel frame of the session: x, y, w, h and the BGRA bytes.
struct Piece {
  int x = 0, y = 0, w = 0, h = 0;
  std::string px;
};
// Looks first through the frames set aside while earlier calls waited for messages, then reads new
// ones. The frame returned is consumed, so a second call gives the next piece. Empty when a read
// brings nothing or after 1000 frames without pixels.
std::optional<Piece> nextPixels(Core& core) {
  auto take = [](const ipc::Frame& f) {
    // Read as unsigned bytes: a plain char may be signed, and a value above 0x7f would then spoil
    // the number put together by the shifts.
    const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
    // The header takes 44 bytes: 36 of session id, then x, y, w and h as two big-endian bytes
    // each. Bytes 01 40 give 1 << 8 | 0x40 = 320. What follows byte 44 is pixels.
    Piece piece{p[36] << 8 | p[37], p[38] << 8 | p[39], p[40] << 8 | p[41], p[42] << 8 | p[43], f.payload.substr(44)};
    return piece;
  };
  for (auto it = core.otherFrames.begin(); it != core.otherFrames.end(); ++it) {
    if (it->kind == ipc::kDesktop) {
      // Copied out before the erase, which invalidates the iterator and destroys the frame.
      auto piece = take(*it);
      core.otherFrames.erase(it);
      return piece;
    }
  }
  // The bound stops a steady flow of control messages from holding the test here forever.
  for (int i = 0; i < 1000; ++i) {
    auto f = core.readFrame(10s);
    if (!f) return std::nullopt;
    if (f->kind == ipc::kDesktop) return take(*f);
    if (f->kind == ipc::kControl) {
      // Messages met on the way are kept in core.events, so that a later wait for a state or size
      // does not miss them.
      if (auto m = parseMessage(f->payload)) core.events.push_back(*m);
    }
  }
  return std::nullopt;
}

// One row of the table. Rows are filled by position, so a row that sets `want` must also spell out
// otherName, trustCA and password before it.
struct SecurityCase {
  const char* name;
  const char* types;
  std::string options;
  // Passed to Xvnc to get a certificate made out for a name other than the one the client connects
  // to.
  bool otherName = false;
  bool trustCA = true;
  // Used only if the server's security type leads to a question; the None types never get that
  // far.
  std::string password = testpeer::kVncPassword;
  std::string want;  // "" for ready
};

// Every row gets its own server and core, so neither a failed session nor a trust setting carries
// over to the next. The refused rows also fix the exact text the user sees, and show that consent
// to plain text and consent to no password are separate.
TEST(DesktopE2E, SecurityTypesOfXvnc) {
  const std::string plain = ",\"allowPlaintext\":true", tls = ",\"vncTLS\":true";
  const SecurityCase cases[] = {
      {"None with consent", "None", plain + ",\"allowNone\":true"},
      {"None without consent", "None", plain, false, true, "", "O servidor VNC exige autorização para acesso sem senha."},
      {"VncAuth", "VncAuth", plain},
      {"VncAuth with a wrong password", "VncAuth", plain, false, true, "wrong", "O servidor VNC recusou a autenticação."},
      {"X509Vnc", "X509Vnc,X509None", tls},
      {"X509None with consent", "X509None", tls + ",\"allowNone\":true"},
      {"X509None without consent", "X509None", tls, false, true, "", "O servidor VNC exige autorização para acesso sem senha."},
      {"untrusted CA", "X509Vnc", tls, false, false, "", "Não foi possível validar o certificado ou o nome do servidor VNC."},
      {"certificate for another name", "X509Vnc", tls, true, true, "", "Não foi possível validar o certificado ou o nome do servidor VNC."},
      {"TLSVnc refused", "TLSVnc", tls, false, true, "", "O servidor VNC não oferece VeNCrypt 0.2 com X509Vnc ou X509None."},
      {"Plain refused", "Plain", tls, false, true, "", "O servidor VNC não oferece VeNCrypt 0.2 com X509Vnc ou X509None."},
      {"VeNCrypt asked of a plain server", "VncAuth", tls, false, true, "", "O servidor VNC não oferece VeNCrypt 0.2 com X509Vnc ou X509None."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Xvnc server(c.types, c.otherName);
    // Painted before the desktop is opened, so that the first pixels sent already have the known
    // colour.
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#336699"}), 0);
    // Without trustCA the test CA is simply not supplied, and the server's certificate has no
    // known root to lead to.
    Core core(c.trustCA ? trustingTestCA() : CoreOptions{.env = {{"SSL_CERT_DIR", "/nonexistent"}}});
    auto state = openDesktop(core, server.port(), c.options, c.password);
    ASSERT_TRUE(state);
    // Rows with an expected message end here: after "failed" there is no size, picture or close to
    // look at.
    if (!c.want.empty()) {
      EXPECT_EQ(state->str("state"), "failed");
      EXPECT_EQ(state->str("message"), c.want);
      continue;
    }
    ASSERT_EQ(state->str("state"), "ready") << state->text;
    auto size = core.nextEvent(kID, "desktop.size", 1s);
    // desktop.size precedes ready; it may already be among the kept events.
    bool sized = size && size->num("width") == 320 && size->num("height") == 240;
    // Goes through all kept events, since the size may sit behind others, and accepts a match from
    // either place.
    for (const auto& e : core.events) sized = sized || (e.str("event") == "desktop.size" && e.num("width") == 320);
    EXPECT_TRUE(sized);
    auto piece = nextPixels(core);
    ASSERT_TRUE(piece);
    ASSERT_GE(piece->px.size(), 4u);
    // The colour #336699 is red 33, green 66, blue 99; in BGRA order with full alpha that is 99 66
    // 33 ff.
    EXPECT_EQ(piece->px.substr(0, 4), std::string("\x99\x66\x33\xff"));
    // The piece may be any part of the screen, so its length is checked against its own size: a
    // full 320×240 one would have 307,200 bytes. The cast comes first so that the product is
    // computed in size_t.
    EXPECT_EQ(piece->px.size(), static_cast<std::size_t>(piece->w) * piece->h * 4);
    EXPECT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
    // A session ended on request reports "closed", unlike the "failed" of a lost or refused one.
    auto closed = core.nextEvent(kID, "state");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->str("state"), "closed");
  }
}

// A key record has 42 bytes: the id, kind 4, the down flag and the keysym, high byte first. Keysym
// 0xff0d is written as 00 00 ff 0d.
std::string keyFrame(uint32_t keysym, bool down) {
  std::string p = kID;
  p += {4, static_cast<char>(down ? 1 : 0), static_cast<char>(keysym >> 24), static_cast<char>(keysym >> 16),
        static_cast<char>(keysym >> 8), static_cast<char>(keysym)};
  return p;
}
// Kind 5, the button mask, then x and y in two big-endian bytes each, 42 bytes in all like a key
// record. Position 100 is written as 00 64, and anything above 65535 loses its high bits.
std::string pointerFrame(int x, int y, uint8_t buttons) {
  std::string p = kID;
  p += {5, static_cast<char>(buttons), static_cast<char>(x >> 8), static_cast<char>(x), static_cast<char>(y >> 8),
        static_cast<char>(y)};
  return p;
}

// Polls `probe` until it is true or ten seconds pass.
bool eventually(const std::function<bool()>& probe) {
  // 200 pauses of 50 ms make up the ten seconds. The time the probe itself takes is added, so a
  // slow command stretches the wait.
  for (int i = 0; i < 200; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DesktopE2E, KeysPointerAndClipboardReachTheDisplay) {
  Xvnc server("None", false, "640x480");
  const std::string out = testpeer::makeTempDir("kv-vnc-xterm");
  // Also runs when an ASSERT leaves the test early. The error_code overload keeps a failed removal
  // from throwing out of a destructor.
  struct Remove {
    std::string d;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } remove{out};
  // What is typed goes through the terminal to cat and from there to a file the test can read. The
  // terminal hands over whole lines, so nothing is in the file until Return is pressed.
  server.start({"xterm", "-geometry", "80x24+0+0", "-e", "/bin/sh", "-c", "cat > " + out + "/typed"});
  // Until the window is on the screen the pointer has nothing to rest on and the keys would be
  // lost.
  ASSERT_TRUE(eventually([&] {
    std::string o;
    return server.run({"xdotool", "search", "--onlyvisible", "--class", "xterm"}, &o) == 0 && !o.empty();
  }));
  Core core;
  auto state = openDesktop(core, server.port(), ",\"allowPlaintext\":true,\"allowNone\":true,\"desktopClipboard\":true");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->str("state"), "ready") << state->text;

  // The pointer over the xterm gives it the focus; x beyond the edge is held at the last column.
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, pointerFrame(100, 100, 0)));
  // Polled because xdotool asks the X server on a connection of its own and may get there before
  // the forwarded movement does.
  EXPECT_TRUE(eventually([&] {
    std::string o;
    server.run({"xdotool", "getmouselocation"}, &o);
    return o.find("x:100 y:100") != std::string::npos;
  }));
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, pointerFrame(65535, 100, 0)));
  // 65535 is the largest value the record can hold; on a display 640 wide it must end up at column
  // 639.
  EXPECT_TRUE(eventually([&] {
    std::string o;
    server.run({"xdotool", "getmouselocation"}, &o);
    return o.find("x:639 y:100") != std::string::npos;
  }));
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, pointerFrame(100, 100, 0)));
  // Dropped: a longer record, an unknown kind, a down flag of 2, keysym 0. (A shorter one is a
  // malformed frame that ends the core's input.)
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, keyFrame('x', true) + "y"));
  // The malformed records built on an 'x' press would put an extra "x" into the file if one were
  // let through, and the exact comparison with "kv\n" below would fail.
  std::string unknown = keyFrame('x', true);
  // Index 36 is the kind byte, just past the session id; index 37 below is the down flag.
  unknown[36] = 6;
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, unknown));
  std::string flag2 = keyFrame('x', true);
  flag2[37] = 2;
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, flag2));
  ASSERT_TRUE(core.sendFrame(ipc::kDesktop, keyFrame(0, true)));
  // Each key is pressed and released, so none is left held down to repeat. The last one is Return,
  // which completes the line for cat.
  for (uint32_t k : {uint32_t{'k'}, uint32_t{'v'}, uint32_t{0xff0d}}) {
    ASSERT_TRUE(core.sendFrame(ipc::kDesktop, keyFrame(k, true)));
    ASSERT_TRUE(core.sendFrame(ipc::kDesktop, keyFrame(k, false)));
  }
  EXPECT_TRUE(eventually([&] { return testpeer::readFile(out + "/typed") == "kv\n"; }))
      << testpeer::readFile(out + "/typed") << core.stderrText();

  // Clipboard: nothing yet; ours reaches the display; the display's reaches us.
  ASSERT_TRUE(core.request("r0", "desktop.clipboard.read", ",\"session\":\"" + kID + "\""));
  auto none = core.reply("r0");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->str("message"), "Não há texto remoto disponível.");
  // The doubled backslashes send JSON escapes, so the core receives "olá", a CRLF and "mundo". The
  // display is expected to hold a plain LF.
  ASSERT_TRUE(core.request("w", "desktop.clipboard.write", ",\"session\":\"" + kID + "\",\"text\":\"ol\\u00e1\\r\\nmundo\""));
  auto wrote = core.reply("w");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->str("event"), "result") << wrote->text;
  EXPECT_TRUE(eventually([&] {
    std::string o;
    return server.run({"xsel", "-o", "-b"}, &o) == 0 && o == "olá\nmundo";
  }));
  // The euro sign is outside Latin-1, the character set of the basic RFB clipboard message, while
  // the "á" above is inside it. It must be refused and not replaced by something else.
  ASSERT_TRUE(core.request("w2", "desktop.clipboard.write", ",\"session\":\"" + kID + "\",\"text\":\"\\u20ac\""));
  auto euro = core.reply("w2");
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->str("message"), "Texto incompatível com a área de transferência remota.");

  // An X selection is served by the program that owns it, so xsel has to stay alive for the text
  // to be fetched; --nodetach keeps it in the foreground of the started shell.
  server.start({"/bin/sh", "-c", "printf 'do servidor' | xsel -i -b --nodetach"});
  // Asks anew each time, because the remote text arrives on its own schedule. Each reply is taken
  // before the next request, so the id "r" can be used again.
  EXPECT_TRUE(eventually([&] {
    core.request("r", "desktop.clipboard.read", ",\"session\":\"" + kID + "\"");
    auto m = core.reply("r");
    return m && m->str("text") == "do servidor";
  }));
}

// Here the refusal is the reply to the request itself, so no server is started. The rows pin down
// which combinations of options are accepted: a VNC profile needs exactly one of TLS or plain text
// consent, and an SSH route does not go with plain text consent.
TEST(DesktopE2E, OpenRefusals) {
  Core core;
  const std::string vnc = "{\"kind\":\"vnc\",\"host\":\"127.0.0.1\",\"port\":5900}";
  const std::string rdp = "{\"kind\":\"rdp\",\"host\":\"127.0.0.1\",\"port\":3389,\"user\":\"u\"}";
  const struct {
    const char* name;
    std::string extra;
    std::string want;
  } cases[] = {
      {"rdp", ",\"profile\":" + rdp, "O cliente RDP integrado não está disponível nesta instalação."},
      {"rdp with a good resolution", ",\"profile\":" + rdp + ",\"rdpResolution\":\"1920x1080\"",
       "O cliente RDP integrado não está disponível nesta instalação."},
      {"rdp with a bad resolution", ",\"profile\":" + rdp + ",\"rdpResolution\":\"0199x200\"", "Dimensões de tela inválidas."},
      {"rdp with TLS", ",\"profile\":" + rdp + ",\"vncTLS\":true", "Opções de acesso remoto inválidas."},
      {"rdp without a user", ",\"profile\":{\"kind\":\"rdp\",\"host\":\"127.0.0.1\",\"port\":3389}",
       "Opções de acesso remoto inválidas."},
      {"vnc with neither TLS nor consent", ",\"profile\":" + vnc, "Opções de acesso remoto inválidas."},
      {"vnc with both", ",\"profile\":" + vnc + ",\"vncTLS\":true,\"allowPlaintext\":true", "Opções de acesso remoto inválidas."},
      {"vnc with a resolution", ",\"profile\":" + vnc + ",\"allowPlaintext\":true,\"rdpResolution\":\"800x600\"",
       "Opções de acesso remoto inválidas."},
      {"vnc through a missing SSH session", ",\"profile\":" + vnc + ",\"sshSession\":\"" + kID + "\"", "Sessão SSH indisponível."},
      {"vnc through SSH in plain text", ",\"profile\":" + vnc + ",\"sshSession\":\"" + kID + "\",\"allowPlaintext\":true",
       "Opções de acesso remoto inválidas."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each row, d0, d1 and so on, so that a reply can only belong to its own request.
    const std::string id = "d" + std::to_string(n++);
    // This id differs from kID, which two of the rows name as their SSH session; the desktop being
    // opened must not be mistaken for its own carrier.
    ASSERT_TRUE(core.request(id, "desktop.open", ",\"session\":\"0f7d0c1e-2b4a-4c6d-8e9f-0a1b2c3d4e5f\"" + c.extra));
    auto m = core.reply(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("event"), "error");
    EXPECT_EQ(m->str("message"), c.want);
  }
  // Clipboard ops on no desktop.
  ASSERT_TRUE(core.request("c", "desktop.clipboard.read", ",\"session\":\"" + kID + "\""));
  auto m = core.reply("c");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("message"), "A troca de texto não está disponível nesta sessão.");
}

// A scripted VNC server for what Xvnc never sends: a 3.3 handshake without a password for a
// 64×48 desktop, then `script`, then it reads nothing more (so the client's writes stall once the
// socket buffers are full) or, with `hangUp`, closes the connection.
class FakeServer {
 public:
  // The socket is bound and listening before the constructor returns, so port() is valid at once
  // and a client can connect even if the thread has not reached accept.
  explicit FakeServer(std::string script = "", bool hangUp = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer makes the client's writes stall sooner. It is set before listen so
    // that the accepted connection inherits it.
    const int small = 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, script = std::move(script), hangUp] {
      // Blocks until a client connects, and the destructor waits for this thread, so a test that
      // creates a FakeServer must also connect to it.
      conn_ = ::accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[16];
      auto say = [&](const std::string& s) { (void)!::write(conn_, s.data(), s.size()); };
      say("RFB 003.003\n");
      (void)!::read(conn_, buf, 12);
      // In protocol 3.3 the server decides the security type and sends it as four bytes; 1 means
      // none. The length is given because the literal starts with a zero byte.
      say(std::string("\0\0\0\1", 4));
      (void)!::read(conn_, buf, 1);
      // The opening message of the server: 0x0040 = 64 wide, 0x0030 = 48 high, 16 bytes of pixel
      // format and a name length of zero.
      say(std::string("\0\x40\0\x30", 4) + std::string(16, '\0') + std::string(4, '\0'));
      say(script);
      // Only the sending side is shut, which the client sees as the end of the connection. The
      // descriptor itself stays open until the destructor.
      if (hangUp) {
        ::shutdown(conn_, SHUT_WR);
      }
    });
  }
  ~FakeServer() {
    // Joined first because the thread sets conn_; reading it earlier would be a race.
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
  std::thread thread_;
};

std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The 12-byte header of a rectangle. The encoding is made unsigned before it is split, so the
// pseudo-encoding -223 becomes 0xffffff21 and is sent as ff ff ff 21.
std::string rectangle(int x, int y, int w, int h, int32_t enc) {
  const auto e = static_cast<uint32_t>(enc);
  return be16(x) + be16(y) + be16(w) + be16(h) +
         std::string{static_cast<char>(e >> 24), static_cast<char>(e >> 16), static_cast<char>(e >> 8), static_cast<char>(e)};
}
// The start of a framebuffer update: message type 0, one byte of padding and a count of one
// rectangle.
const std::string kUpdate1 = std::string("\0\0\0\1", 4);

// The first row reaches column 60 + 8 = 68 on a desktop 64 wide; the size row asks for 8192×2049,
// or 16,785,408 pixels. Encoding 0 is raw, 1 is CopyRect and -223 announces a new desktop size.
TEST(DesktopE2E, BadServerMessagesFailTheSessionWithTheClientsText) {
  const struct {
    const char* name;
    std::string script;
    bool hangUp;
    std::string want;
  } cases[] = {
      {"rectangle past the edge", kUpdate1 + rectangle(60, 0, 8, 8, 0), false, "O servidor VNC enviou dados inválidos."},
      {"CopyRect", kUpdate1 + rectangle(0, 0, 8, 8, 1), false, "Codificação de imagem VNC incompatível."},
      {"desktop too large", kUpdate1 + rectangle(0, 0, 8192, 2049, -223), false,
       "A resolução VNC não é compatível com os limites do cliente."},
      {"unknown message", std::string(1, '\x7f'), false, "O servidor VNC enviou dados inválidos."},
      {"connection ended", "", true, "A conexão VNC foi interrompida."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script, c.hangUp);
    Core core;
    auto state = openDesktop(core, server.port(), ",\"allowPlaintext\":true,\"allowNone\":true");
    ASSERT_TRUE(state);
    // The script is sent after a complete handshake, so the session is ready first and fails on
    // the next state event.
    ASSERT_EQ(state->str("state"), "ready") << state->text;
    auto failed = core.nextEvent(kID, "state");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->str("state"), "failed");
    EXPECT_EQ(failed->str("message"), c.want);
  }
}

TEST(DesktopE2E, DesktopSizeChangesReachTheFrontEnd) {
  // The raw rectangle ends at 98 + 2 = 100 and 49 + 1 = 50, exactly the corner of the new size and
  // outside the old 64×48. It is accepted only if the resize has taken effect before it.
  FakeServer server(kUpdate1 + rectangle(0, 0, 100, 50, -223) + kUpdate1 + rectangle(98, 49, 2, 1, 0) +
                    std::string("\x01\x02\x03\x00\x04\x05\x06\x00", 8));
  Core core;
  auto state = openDesktop(core, server.port(), ",\"allowPlaintext\":true,\"allowNone\":true");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->str("state"), "ready") << state->text;
  // Asks for width 100 to pass over the size event of the first 64×48 desktop.
  auto resized = core.next([](const Message& m) { return m.str("event") == "desktop.size" && m.num("width") == 100; });
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->num("height"), 50);
  auto piece = nextPixels(core);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->x, 98);
  EXPECT_EQ(piece->y, 49);
  // The fourth byte of each pixel was sent as zero and must come out as ff, so the picture is
  // opaque whatever the server puts there.
  EXPECT_EQ(piece->px, std::string("\x01\x02\x03\xff\x04\x05\x06\xff", 8));
}

TEST(DesktopE2E, InputQueueOverflowFailsTheSession) {
  FakeServer server;
  Core core;
  auto state = openDesktop(core, server.port(), ",\"allowPlaintext\":true,\"allowNone\":true");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->str("state"), "ready") << state->text;
  // Key records until the stalled writes have filled the queue; the core must neither block nor
  // drop the overflow silently.
  std::string batch;
  // Presses and releases alternate, so every record is a valid one and the failure can come from
  // the amount alone.
  for (int i = 0; i < 4096; ++i) {
    const std::string payload = keyFrame('a', i % 2 == 0);
    // The frame is put together by hand: a four-byte length, the kind and the payload. The length
    // counts the kind, so 42 + 1 = 43 fits in the last byte; a payload of 255 bytes or more would
    // not.
    batch += std::string("\0\0\0", 3) + static_cast<char>(payload.size() + 1) + static_cast<char>(ipc::kDesktop) + payload;
  }
  std::optional<Message> failed;
  // Sends until the failure is reported. The short wait gives the core time to speak up between
  // batches without slowing the filling much.
  for (int i = 0; i < 1000 && !failed; ++i) {
    ASSERT_TRUE(core.writeRaw(batch));
    failed = core.nextEvent(kID, "state", 5ms);
  }
  if (!failed) failed = core.nextEvent(kID, "state");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->str("state"), "failed");
  EXPECT_EQ(failed->str("message"), "Fila de entrada da área de trabalho cheia.");
}

class DesktopThroughSSH : public RootSshSession {
 protected:
  // A fixed id for the SSH session, different from kID because both sessions live in the same
  // core.
  DesktopThroughSSH() : RootSshSession("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") {}
};

TEST_F(DesktopThroughSSH, RunsOverTheChannelAndEndsWithTheRoute) {
  Xvnc server("VncAuth");
  ASSERT_EQ(server.run({"xsetroot", "-solid", "#336699"}), 0);
  Core core;
  ASSERT_TRUE(openAndTrust(core, "ssh"));
  // Neither vncTLS nor allowPlaintext is given: the SSH route takes their place, and OpenRefusals
  // shows that without it this combination is refused.
  auto state = openDesktop(core, server.port(), ",\"sshSession\":\"" + session_ + "\"", testpeer::kVncPassword);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->str("state"), "ready") << state->text;
  auto piece = nextPixels(core);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->px.substr(0, 4), std::string("\x99\x66\x33\xff"));

  // A telnet-kind or unknown carrier is refused; closing the SSH session fails the desktop.
  ASSERT_TRUE(core.request("x", "session.close", ",\"session\":\"" + session_ + "\""));
  // The desktop is never closed itself; its failure must follow from the loss of its carrier.
  auto ended = core.nextEvent(kID, "state");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->str("state"), "failed");
  EXPECT_EQ(ended->str("message"), "Sessão SSH indisponível.");
}

// The name checked against the certificate is the one in the profile, although the connection runs
// inside SSH. Both spellings must pass, and openDesktop also expects the password question to show
// the one in use.
TEST_F(DesktopThroughSSH, VeNCryptInsideTheChannelChecksTheProfilesHost) {
  Xvnc server("X509Vnc");
  ASSERT_EQ(server.run({"xsetroot", "-solid", "#336699"}), 0);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // A new core for each host, so the second pass has to connect, verify and ask again; the Xvnc
    // server is shared.
    Core core(trustingTestCA());
    ASSERT_TRUE(openAndTrust(core, "ssh"));
    auto state = openDesktop(core, server.port(), ",\"vncTLS\":true,\"sshSession\":\"" + session_ + "\"",
                             testpeer::kVncPassword, host);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->str("state"), "ready") << state->text;
    auto piece = nextPixels(core);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->px.substr(0, 4), std::string("\x99\x66\x33\xff"));
  }
}

}  // namespace
}  // namespace kv::e2e
