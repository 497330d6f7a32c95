// The RFB client against scripted servers in memory: every handshake and security branch, the
// update loop with good and malformed updates, clipboard both ways, input messages and time-outs.
#include "rfb/client.h"

// Tables leave trailing members of their cases at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <thread>

#include "rfb/errors.h"
#include "rfb/memory_link.h"

namespace kv::rfb {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Each is the 12-byte version line with which a script opens. The client answers with the same
// line, so these strings also begin most of the expected client bytes.
const std::string V3 = "RFB 003.003\n", V7 = "RFB 003.007\n", V8 = "RFB 003.008\n";
// The explicit length matters: the first byte is NUL, so building from the bare literal would give
// an empty string. The same holds for the other strings here that are given a length.
const std::string kChallenge("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
// DES-ECB of kChallenge under "pass" with each key byte bit-reversed (0e86cece00000000), computed
// with the openssl command-line tool.
const std::string kPassResponse("\x5f\xb0\x2f\x4e\x6e\xc9\xfd\xa0\x6c\x41\xdf\x1f\x35\x01\x51\x38", 16);
// What the client sends once ServerInit has been accepted. Successful cases end with it, and
// connected() counts its 36 bytes when it clears the handshake from the link.
const std::string kFormat(
    "\x00\x00\x00\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00"
    "\x02\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00\x00\xff\xff\xff\x21",
    36);

// Success becomes "", so one string comparison covers both outcomes and a failure prints the error
// text instead of a bare false.
std::string errText(const Status& st) { return st.ok() ? "" : st.error().text(); }

// One scripted server together with the options of the client that meets it. The tables fill it by
// position, so the order of the fields matters: {V8, false, nullopt, nullopt, "localhost"} sets
// the server bytes, no consent, no password, no prompt error and a TLS name. A new field belongs
// at the end.
struct Scripted {
  std::string server;  // everything the server says, sent at once
  bool allowNone = false;
  // Unset, with promptError also unset, means the client gets no prompt at all. An empty string is
  // different: the prompt exists and returns an empty password. The table has a case for each.
  std::optional<std::string> password;
  // Takes precedence over password when both are set.
  std::optional<Error> promptError;
  std::optional<std::string> tlsName;
  // Closes the server's end right after the script, so a client that runs out of bytes sees the
  // end of the stream. Left open, the client would wait until the handshake limit and report a
  // time-out instead.
  bool closeAfter = false;
};

struct Opened {
  // A placeholder until openScripted stores the result of open.
  Result<std::shared_ptr<Client>> client = kInterrupted;
  std::string clientBytes;  // all the client wrote until the link closed
};

Options optionsFor(const Scripted& s, Limits limits) {
  Options o;
  o.allowNone = s.allowNone;
  if (s.password || s.promptError) {
    // The lambda keeps its own copy of the script, so the options stay valid after the caller's
    // Scripted is gone.
    o.prompt = [s](Context&) -> Result<Secret> {
      if (s.promptError) return *s.promptError;
      return Secret(*s.password);
    };
  }
  if (s.tlsName) o.tls = TLSSettings{*s.tlsName, ""};
  o.limits = limits;
  return o;
}

// Plays a whole handshake on one thread. The server's bytes are queued before open starts, so the
// client finds each answer waiting, even though a real server would send it only after the
// client's turn.
Opened openScripted(const Scripted& s, Limits limits = {}) {
  auto [conn, server] = testing::makeLink();
  server.send(s.server);
  if (s.closeAfter) server.close();
  Opened out;
  auto ctx = Context::background();
  out.client = Client::open(*ctx, conn, optionsFor(s, limits));
  // drain() collects until the link closes. A failed open has already closed its connection, but a
  // successful client would hold it open, so it is closed here first.
  if (out.client.ok()) (*out.client)->Close();
  out.clientBytes = server.drain();
  return out;
}

struct HandshakeCase {
  const char* name;
  Scripted script;
  std::string wantError;  // "" for success
  // Unset skips the check of the client's bytes, for cases where only the outcome matters.
  std::optional<std::string> wantClient;
};

const std::string kInit = testing::serverInit(1024, 768);
// The security result for success. The scripts send it after None on 3.8 but not on 3.3 or 3.7,
// where a client that waited for it would take the first bytes of ServerInit instead.
const std::string kOK = testing::u32s(0);

TEST(ClientHandshake, Table) {
  // Two bytes, too few even for the width and height that open ServerInit, so the stream ends in
  // the middle of the message.
  const std::string cut = "\x01\x02";
  // Server bytes are joined in the order of the protocol. In "3.8 VNC auth preferred",
  // "\x02\x01\x02" offers two types, 1 and 2; the client must answer 2 although None is allowed
  // and listed first, then send the 16-byte response, the ClientInit byte and kFormat. Where a
  // case fails, the expected client bytes stop at the last message sent before the failure, which
  // also proves that nothing followed it. The size limit is tested on both sides: 8192 × 2048 is
  // 16,777,216 pixels and passes, one more row does not.
  const HandshakeCase cases[] = {
      {"3.8 None with consent", {V8 + "\x01\x01" + kOK + kInit, true}, "", V8 + "\x01" + "\x01" + kFormat},
      {"3.8 None without consent", {V8 + "\x01\x01", false}, kNeedsConsent.text(), V8},
      {"3.7 None reads no result", {V7 + "\x01\x01" + kInit, true}, "", V7 + "\x01" + "\x01" + kFormat},
      {"3.3 None reads no result", {V3 + testing::u32s(1) + kInit, true}, "", V3 + "\x01" + kFormat},
      {"3.3 None without consent", {V3 + testing::u32s(1)}, kNeedsConsent.text(), V3},
      {"3.3 refused", {V3 + testing::u32s(0)}, kAuthRefused.text(), V3},
      {"3.3 unknown type", {V3 + testing::u32s(16)}, kAuthUnsupported.text(), V3},
      {"3.5 refused", {"RFB 003.005\n"}, kVersion.text(), ""},
      {"not RFB", {"SSH-2.0-x\r\n\r\n"}, kVersion.text(), ""},
      {"3.8 no types", {V8 + std::string(1, '\0')}, kAuthRefused.text(), V8},
      {"3.8 unknown types only", {V8 + "\x02\x05\x10", true}, kAuthUnsupported.text(), V8},
      {"3.8 VNC auth preferred", {V8 + "\x02\x01\x02" + kChallenge + kOK + kInit, true, "pass"}, "",
       V8 + "\x02" + kPassResponse + "\x01" + kFormat},
      {"3.3 VNC auth failed", {V3 + testing::u32s(2) + kChallenge + testing::u32s(1), false, "pass"},
       kAuthRefused.text(), V3 + kPassResponse},
      {"password of 9 bytes", {V8 + "\x01\x02" + kChallenge, false, "123456789"}, kBadPassword.text(), V8 + "\x02"},
      {"password of 9 UTF-8 bytes", {V8 + "\x01\x02" + kChallenge, false, "€€€"}, kBadPassword.text(), V8 + "\x02"},
      {"empty password", {V8 + "\x01\x02" + kChallenge, false, ""}, kBadPassword.text(), V8 + "\x02"},
      {"no prompt", {V8 + "\x01\x02" + kChallenge}, kBadPassword.text(), V8 + "\x02"},
      {"prompt cancelled", {V8 + "\x01\x02" + kChallenge, false, std::nullopt, Error::withIdentity(kPromptCancelled, "autenticação cancelada")},
       "autenticação cancelada", V8 + "\x02"},
      {"prompt failed", {V8 + "\x01\x02" + kChallenge, false, std::nullopt, Error("broken")}, kAuthRefused.text(), V8 + "\x02"},
      {"8192x2048 accepted", {V8 + "\x01\x01" + kOK + testing::serverInit(8192, 2048), true}, "", std::nullopt},
      {"8192x2049 refused", {V8 + "\x01\x01" + kOK + testing::serverInit(8192, 2049), true}, kResolution.text(), std::nullopt},
      {"zero width refused", {V8 + "\x01\x01" + kOK + testing::serverInit(0, 10), true}, kResolution.text(), std::nullopt},
      {"name over 1 MiB", {V8 + "\x01\x01" + kOK + testing::u16s(10) + testing::u16s(10) + std::string(16, '\0') +
                               testing::u32s(1048577), true},
       kInvalidData.text(), std::nullopt},
      {"cut inside ServerInit", {V8 + "\x01\x01" + kOK + cut, true, std::nullopt, std::nullopt, std::nullopt, true},
       kInterrupted.text(), std::nullopt},
      {"TLS on 3.3", {V3, false, std::nullopt, std::nullopt, "localhost"}, kNoVeNCrypt.text(), V3},
      {"TLS without VeNCrypt", {V8 + "\x01\x02", false, std::nullopt, std::nullopt, "localhost"}, kNoVeNCrypt.text(), V8},
      {"VeNCrypt 0.1", {V8 + "\x01\x13" + std::string("\x00\x01", 2), false, std::nullopt, std::nullopt, "localhost"},
       kNoVeNCrypt.text(), V8 + "\x13"},
      {"VeNCrypt status refused", {V8 + "\x01\x13" + std::string("\x00\x02\x01", 3), false, std::nullopt, std::nullopt, "localhost"},
       kNoVeNCrypt.text(), V8 + "\x13" + std::string("\x00\x02", 2)},
      {"VeNCrypt plain sub-types only",
       {V8 + "\x01\x13" + std::string("\x00\x02\x00\x05", 4) + testing::u32s(256) + testing::u32s(257) + testing::u32s(258) +
            testing::u32s(259) + testing::u32s(262),
        true, std::nullopt, std::nullopt, "localhost"},
       kNoVeNCrypt.text(), V8 + "\x13" + std::string("\x00\x02", 2)},
      {"X509None without consent",
       {V8 + "\x01\x13" + std::string("\x00\x02\x00\x01", 4) + testing::u32s(260), false, std::nullopt, std::nullopt, "localhost"},
       kNeedsConsent.text(), V8 + "\x13" + std::string("\x00\x02", 2)},
      {"X509Vnc chosen over X509None, then refused",
       {V8 + "\x01\x13" + std::string("\x00\x02\x00\x02", 4) + testing::u32s(260) + testing::u32s(261) + std::string(1, '\0'),
        true, std::nullopt, std::nullopt, "localhost"},
       kTLS.text(), V8 + "\x13" + std::string("\x00\x02", 2) + testing::u32s(261)},
      {"bytes buffered before TLS",
       {V8 + "\x01\x13" + std::string("\x00\x02\x00\x01", 4) + testing::u32s(261) + "\x01\x16", false, std::nullopt, std::nullopt,
        "localhost"},
       kTLS.text(), V8 + "\x13" + std::string("\x00\x02", 2) + testing::u32s(261)},
      {"bad TLS server name", {V8, false, std::nullopt, std::nullopt, "a b"}, kCertificate.text(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openScripted(c.script);
    EXPECT_EQ(got.client.ok() ? "" : got.client.error().text(), c.wantError);
    if (c.wantClient) {
      EXPECT_EQ(got.clientBytes, *c.wantClient);
    }
  }
}

// The server announces its version and then stays silent with the link open, so the handshake
// limit is what ends open. It is cut to 100 ms because the default would hold the test for 20
// seconds.
TEST(ClientHandshake, SilentServerTimesOut) {
  Limits limits;
  limits.handshake = 100ms;
  auto got = openScripted({V8}, limits);
  EXPECT_EQ(errText(got.client.ok() ? Status() : Status(got.client.error())), kTimeout.text());
}

// The prompt cancels the context and still returns a usable password. The caller must see the
// context's error, not one that follows from the connection being shut down or from the missing
// security result.
TEST(ClientHandshake, CancelledContextWins) {
  auto [conn, server] = testing::makeLink();
  server.send(V8 + "\x01\x02" + kChallenge);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Options o;
  o.prompt = [&, c = cancel](Context&) -> Result<Secret> {
    c();
    return Secret("pass");
  };
  auto got = Client::open(*ctx, conn, std::move(o));
  // A second call when the prompt has run. It also cancels the context if open failed before
  // reaching the prompt.
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "context canceled");
}

TEST(ClientSecurity, ServerNameRule) {
  for (const char* good : {"localhost", "vnc.example.com", "127.0.0.1", "::1", "fe80::1", "a"}) {
    EXPECT_TRUE(validServerName(good)) << good;
  }
  // Wildcards, zone suffixes, brackets, ports, user parts, path separators and white space are
  // refused. The name must be the bare host, so "::1" passes while "[::1]" and "h:1" do not.
  for (const char* bad : {"", ".", "*.example.com", "a b", "a\tb", "fe80::1%eth0", "[::1]", "a/b", "a\\b", "u@h", "a%b", "h:1"}) {
    EXPECT_FALSE(validServerName(bad)) << bad;
  }
  // The length keeps the NUL inside the view. Built from the bare literal, the view would end at
  // "a", which the list above accepts.
  EXPECT_FALSE(validServerName(std::string_view("a\0b", 3)));
}

TEST(ClientSecurity, DialVeNCryptRefusesBadHostsBeforeDialling) {
  auto ctx = Context::background();
  // Hosts with a zone or a space, an address without a port and a port above 65535 must all end in
  // the same kConnect text.
  for (const char* address : {"[fe80::1%25eth0]:5900", "[fe80::1%eth0]:5900", "a b:5900", "nohost", "host:99999"}) {
    auto got = DialVeNCrypt(*ctx, address, false, nullptr);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.error().text(), kConnect.text()) << address;
  }
}

// A client that finished the 3.8 None handshake for a w × h desktop, and its server end.
struct Session {
  // Null when open failed, which connected() has by then recorded as a test failure.
  std::shared_ptr<Client> client;
  std::optional<testing::ServerEnd> server;
};

// Leaves the server's end open, so the test decides what is sent next and when the stream ends.
Session connected(uint32_t w, uint32_t h, Limits limits = {}) {
  auto [conn, server] = testing::makeLink();
  server.send(V8 + "\x01\x01" + kOK + testing::serverInit(w, h));
  Options o;
  o.allowNone = true;
  o.limits = limits;
  auto ctx = Context::background();
  auto c = Client::open(*ctx, conn, std::move(o));
  EXPECT_TRUE(c.ok());
  // Takes the handshake off the link: the version line (12), the chosen security type (1),
  // ClientInit (1) and kFormat (36). What a test reads later then starts with the client's first
  // message after the handshake.
  EXPECT_EQ(server.recv(12 + 1 + 1 + 36).size(), 50u);
  return {c.ok() ? *c : nullptr, server};
}

struct Strip {
  int x, y, w, h;
  std::string bgra;
  // Lets a test compare a strip, or a whole vector of them, in one expectation covering position,
  // size and pixels.
  bool operator==(const Strip&) const = default;
};

struct RunOutcome {
  std::vector<Strip> strips;
  std::vector<std::pair<int, int>> sizes;
  std::string error;
  std::string requests;  // what the client wrote after the handshake
};

// Queues the messages and closes the server's end before Run starts, so no second thread is
// needed. A well-formed script therefore ends in kInterrupted once its bytes are used up; that is
// the normal end here, and another text means a message was refused.
RunOutcome runScript(uint32_t w, uint32_t h, const std::string& messages, bool keepPixels = true) {
  auto s = connected(w, h);
  if (!s.client) return {};
  s.server->send(messages);
  s.server->close();
  RunOutcome out;
  auto ctx = Context::background();
  auto st = s.client->Run(
      *ctx,
      [&](int x, int y, int sw, int sh, std::string_view px) {
        // The pixels are copied because the view is relied on only during the callback. With
        // keepPixels false the strip holds an empty string, so large updates can be compared by
        // geometry alone.
        out.strips.push_back({x, y, sw, sh, keepPixels ? std::string(px) : std::string()});
        return okStatus();
      },
      [&](int sw, int sh) {
        out.sizes.emplace_back(sw, sh);
        return okStatus();
      });
  out.error = errText(st);
  out.requests = s.server->drain();
  return out;
}

// The fourth byte is 0x7f so that it differs from the 0xff in outPx. A client that passed the
// server's padding byte through as alpha would fail the comparison.
std::string wirePx(uint8_t b, uint8_t g, uint8_t r) { return {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\x7f'}; }
std::string outPx(uint8_t b, uint8_t g, uint8_t r) { return {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\xff'}; }
// The expected FramebufferUpdateRequest for the whole desktop, 10 bytes: type, incremental flag, x
// and y as four zero bytes, width and height. Tests that wait for requests count in these tens.
std::string fbur(bool incremental, uint32_t w, uint32_t h) {
  return std::string("\x03", 1) + (incremental ? "\x01" : std::string(1, '\0')) + std::string(4, '\0') + testing::u16s(w) +
         testing::u16s(h);
}

// An expected picture: w × h BGRA pixels, painted by the test.
struct Picture {
  int w, h;
  std::vector<std::string> px;
  // Pixels start as empty strings, so one the test forgot to paint makes bytes() too short and the
  // comparison fails.
  Picture(int w_, int h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_ * h_)) {}
  // Later fills paint over earlier ones, so backgrounds come before subrectangles. The area must
  // lie inside the picture, as nothing is clipped.
  void fill(int x, int y, int fw, int fh, const std::string& p) {
    for (int j = y; j < y + fh; ++j)
      for (int i = x; i < x + fw; ++i) px[static_cast<std::size_t>(j * w + i)] = p;
  }
  std::string bytes() const {
    std::string out;
    for (const auto& p : px) out += p;
    return out;
  }
};

TEST(ClientUpdates, RawPixelsArriveAsBGRAWithAlpha) {
  using namespace testing;
  const std::string px = wirePx(1, 2, 3) + wirePx(4, 5, 6) + wirePx(7, 8, 9) + wirePx(10, 11, 12);
  auto out = runScript(64, 48, update(1) + rect(1, 1, 2, 2, 0) + px);
  EXPECT_EQ(out.error, kInterrupted.text());
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0], (Strip{1, 1, 2, 2, outPx(1, 2, 3) + outPx(4, 5, 6) + outPx(7, 8, 9) + outPx(10, 11, 12)}));
  // The first request asks for the full desktop; the one after the update is incremental.
  EXPECT_EQ(out.requests, fbur(false, 64, 48) + fbur(true, 64, 48));
}

TEST(ClientUpdates, HextileTilesOfEveryKind) {
  using namespace testing;
  const std::string A = wirePx(10, 20, 30), B = wirePx(40, 50, 60), C = wirePx(70, 80, 90), D = wirePx(1, 2, 3);
  // A 20 × 17 rectangle splits into four tiles, sent left to right and then down: 16×16, 4×16,
  // 16×1 and 4×1.
  std::string msg = update(1) + rect(0, 0, 20, 17, 5);
  // 2, 4 and 8 announce a background, a foreground and subrectangles. Then comes the count, and
  // for each subrectangle a position byte and a size byte, the size stored less one: 0x11 is (1,1)
  // and 0x00 is 1×1.
  msg += u8s(2 | 4 | 8) + A + B + u8s(1) + u8s(0x11) + u8s(0x00);  // 16×16: bg A, fg B, one pixel of B at (1,1)
  msg += u8s(1);                                                     // 4×16 raw, all C
  for (int i = 0; i < 4 * 16; ++i) msg += C;
  // Flag 16 gives each subrectangle its own colour, so D comes before its geometry: 0x20 is x 2, y
  // 0, and 0x10 is width 1 + 1 = 2, height 1. The background is sent again because the raw tile
  // before it ended the carried one.
  msg += u8s(2 | 8 | 16) + A + u8s(1) + D + u8s(0x20) + u8s(0x10);  // 16×1: bg A, D at (2,0) 2 wide
  msg += u8s(0);                                                     // 4×1: the background again
  auto out = runScript(64, 48, msg);
  EXPECT_EQ(out.error, kInterrupted.text());
  Picture want(20, 17);
  want.fill(0, 0, 16, 16, outPx(10, 20, 30));
  want.fill(1, 1, 1, 1, outPx(40, 50, 60));
  want.fill(16, 0, 4, 16, outPx(70, 80, 90));
  // One fill covers both bottom tiles, since the last one takes its background from its neighbour.
  want.fill(0, 16, 20, 1, outPx(10, 20, 30));
  want.fill(2, 16, 2, 1, outPx(1, 2, 3));
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0], (Strip{0, 0, 20, 17, want.bytes()}));
}

TEST(ClientUpdates, MalformedUpdatesEndTheSession) {
  using namespace testing;
  const std::string A = wirePx(1, 1, 1), B = wirePx(2, 2, 2);
  // The 1024 bytes of one full raw tile, so that the tile after it starts exactly where the test
  // means it to.
  std::string raw16(16 * 16 * 4, '\x05');
  // Each script breaks one rule on a 64 × 48 desktop. The subrectangle case starts at x 3 (0x30)
  // and is 2 wide (0x10), reaching 5 in a 4-wide tile. The edge cases reach 60 + 8 = 68 and 47 + 2
  // = 49.
  struct Case {
    const char* name;
    std::string messages;
    std::string want;
  } cases[] = {
      {"foreground after a raw tile", update(1) + rect(0, 0, 32, 16, 5) + u8s(1) + raw16 + u8s(8) + u8s(1) + u8s(0) + u8s(0),
       kInvalidData.text()},
      {"background after a raw tile", update(1) + rect(0, 0, 32, 16, 5) + u8s(1) + raw16 + u8s(0), kInvalidData.text()},
      {"no background in the first tile", update(1) + rect(0, 0, 16, 16, 5) + u8s(0), kInvalidData.text()},
      {"sub-encoding of 32", update(1) + rect(0, 0, 16, 16, 5) + u8s(32), kInvalidData.text()},
      {"coloured and foreground", update(1) + rect(0, 0, 16, 16, 5) + u8s(2 | 4 | 16) + A + B, kInvalidData.text()},
      {"subrectangle outside its tile", update(1) + rect(0, 0, 4, 4, 5) + u8s(2 | 4 | 8) + A + B + u8s(1) + u8s(0x30) + u8s(0x10),
       kInvalidData.text()},
      {"rectangle past the right edge", update(1) + rect(60, 0, 8, 8, 0), kInvalidData.text()},
      {"rectangle past the bottom edge", update(1) + rect(0, 47, 1, 2, 5), kInvalidData.text()},
      {"empty rectangle", update(1) + rect(0, 0, 0, 8, 0), kInvalidData.text()},
      {"CopyRect", update(1) + rect(0, 0, 8, 8, 1) + u16s(0) + u16s(0), kEncoding.text()},
      {"DesktopSize before another rectangle", update(2) + rect(0, 0, 100, 100, -223) + rect(0, 0, 1, 1, 0), kInvalidData.text()},
      {"DesktopSize too large", update(1) + rect(0, 0, 8193, 100, -223), kResolution.text()},
      {"unknown message type", u8s(9), kInvalidData.text()},
      {"cut inside a rectangle", update(1) + rect(0, 0, 8, 8, 0) + A, kInterrupted.text()},
      {"server clipboard over 1 MiB without receiver", u8s(3) + std::string(3, '\0') + u32s(1048577), kInvalidData.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runScript(64, 48, c.messages).error, c.want);
  }
}

TEST(ClientUpdates, DesktopSizeAsksForAFullUpdate) {
  using namespace testing;
  // The rectangle at (99,49) fits only the new 100 × 50 size, so it would be refused if the client
  // still checked against 64 × 48.
  auto out = runScript(64, 48, update(1) + rect(0, 0, 100, 50, -223) + update(1) + rect(99, 49, 1, 1, 0) + wirePx(1, 2, 3));
  EXPECT_EQ(out.error, kInterrupted.text());
  EXPECT_EQ(out.sizes, (std::vector<std::pair<int, int>>{{100, 50}}));
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].x, 99);
  // Three requests: the full one at the start, a full one at the new size after the resize, and an
  // incremental one after the next update.
  EXPECT_EQ(out.requests, fbur(false, 64, 48) + fbur(false, 100, 50) + fbur(true, 100, 50));
}

TEST(ClientUpdates, OtherMessagesAreSkipped) {
  using namespace testing;
  // Two colours of 6 bytes each make up the 12 bytes of the body.
  const std::string colourMap = u8s(1) + u8s(0) + u16s(0) + u16s(2) + std::string(12, '\x33');
  const std::string bell = u8s(2);
  // Longer than 64 KiB and sent with no receiver set. The client must pass over exactly 70000
  // bytes, or the update behind it would be read from the wrong place.
  const std::string smallCut = u8s(3) + std::string(3, '\0') + u32s(70000) + std::string(70000, 'x');
  auto out = runScript(64, 48, colourMap + bell + smallCut + update(1) + rect(0, 0, 1, 1, 0) + wirePx(9, 9, 9));
  EXPECT_EQ(out.error, kInterrupted.text());
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].bgra, outPx(9, 9, 9));
}

TEST(ClientUpdates, WideRectanglesComeInStripsOfWholeTileRows) {
  using namespace testing;
  for (int enc : {0, 5}) {
    SCOPED_TRACE(enc);
    std::string body;
    if (enc == 0) {
      body.assign(1920u * 300 * 4, '\x10');
    } else {
      body = u8s(2) + wirePx(1, 2, 3);
      // 1920 × 300 is 120 × 19 = 2280 tiles. The first sets the background and the other 2279 are
      // single zero bytes that reuse it.
      body += std::string((1920 / 16) * ((300 + 15) / 16) - 1, '\0');
    }
    auto out = runScript(1920, 1080, update(1) + rect(0, 0, 1920, 300, enc) + body, false);
    EXPECT_EQ(out.error, kInterrupted.text());
    // Strips are 128 rows high, eight rows of tiles, and the last takes the rest: 128 + 128 + 44 =
    // 300. Both encodings must cut at the same places.
    std::vector<Strip> want = {{0, 0, 1920, 128, ""}, {0, 128, 1920, 128, ""}, {0, 256, 1920, 44, ""}};
    EXPECT_EQ(out.strips, want);
  }
}

TEST(ClientUpdates, ServerClipboardReachesTheReceiver) {
  using namespace testing;
  // Builds a server clipboard message whose length always matches its text. The case over 1 MiB is
  // written by hand because it announces 2,000,000 bytes and sends none: the length alone must end
  // the session, after the receiver has been given an empty text.
  auto cut = [](const std::string& text) { return u8s(3) + std::string(3, '\0') + u32s(static_cast<uint32_t>(text.size())) + text; };
  struct Case {
    const char* name;
    std::string messages;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"line ends and Latin-1", cut("A\r\nB\rC\xe9"), {"A\nB\nC\xc3\xa9"}, kInterrupted.text()},
      {"a NUL empties the text", cut(std::string("a\0b", 3)), {""}, kInterrupted.text()},
      {"over 64 KiB is skipped as empty", cut(std::string(70000, 'x')) + cut("after"), {"", "after"}, kInterrupted.text()},
      {"over 1 MiB ends the session", u8s(3) + std::string(3, '\0') + u32s(2000000), {""}, kInvalidData.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connected(64, 48);
    ASSERT_TRUE(s.client);
    std::vector<std::string> got;
    // Run calls the receiver on the thread it runs on, here the test's own, so got needs no lock.
    s.client->SetClipboardReceiver([&](const std::string& t) { got.push_back(t); });
    s.server->send(c.messages);
    s.server->close();
    auto ctx = Context::background();
    auto st = s.client->Run(*ctx, [](int, int, int, int, std::string_view) { return okStatus(); }, nullptr);
    EXPECT_EQ(errText(st), c.error);
    EXPECT_EQ(got, c.want);
  }
}

// The link stays open and no message comes, so the read limit must end Run. The next test shows
// that the same silence is allowed once an update has arrived.
TEST(ClientUpdates, SilenceBeforeTheFirstUpdateTimesOut) {
  Limits limits;
  limits.read = 100ms;
  auto s = connected(64, 48, limits);
  ASSERT_TRUE(s.client);
  auto ctx = Context::background();
  auto st = s.client->Run(*ctx, [](int, int, int, int, std::string_view) { return okStatus(); }, nullptr);
  EXPECT_EQ(errText(st), kTimeout.text());
}

TEST(ClientUpdates, SilenceAfterTheFirstUpdateKeepsTheSession) {
  using namespace testing;
  Limits limits;
  limits.read = 50ms;
  auto s = connected(64, 48, limits);
  ASSERT_TRUE(s.client);
  const std::string one = update(1) + rect(0, 0, 1, 1, 0) + wirePx(1, 1, 1);
  s.server->send(one);
  int strips = 0;
  // Plays the server while Run blocks the test's thread. Waiting for 20 bytes, two requests, makes
  // sure the first update has been handled before the silence starts; waiting for 10 more does the
  // same for the second update before the link closes.
  std::thread server([&] {
    (void)s.server->recv(20);  // the first request and the one after the first update
    std::this_thread::sleep_for(300ms);  // six read limits of silence
    s.server->send(one);
    (void)s.server->recv(10);
    s.server->close();
  });
  auto ctx = Context::background();
  auto st = s.client->Run(*ctx, [&](int, int, int, int, std::string_view) { ++strips; return okStatus(); }, nullptr);
  // Joined before the checks, while the session the thread uses still exists.
  server.join();
  EXPECT_EQ(errText(st), kInterrupted.text());
  EXPECT_EQ(strips, 2);
}

TEST(ClientUpdates, CallbackErrorsAndCancellationEndRun) {
  using namespace testing;
  {
    // The server's end stays open in these blocks, so Run has to return because of the callback,
    // the context or its arguments, not because the stream ended.
    auto s = connected(64, 48);
    s.server->send(update(1) + rect(0, 0, 1, 1, 0) + wirePx(1, 1, 1));
    auto ctx = Context::background();
    auto st = s.client->Run(*ctx, [](int, int, int, int, std::string_view) { return Status(Error("stop")); }, nullptr);
    EXPECT_EQ(errText(st), "stop");
  }
  {
    auto s = connected(64, 48);
    s.server->send(update(1) + rect(0, 0, 1, 1, 0) + wirePx(1, 1, 1));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The callback reports success after cancelling, so the error can only come from the context.
    auto st = s.client->Run(*ctx, [c = cancel](int, int, int, int, std::string_view) { c(); return okStatus(); }, nullptr);
    cancel();
    EXPECT_EQ(errText(st), "context canceled");
  }
  {
    auto s = connected(64, 48);
    auto ctx = Context::background();
    // A null pixel callback is refused, while a null size callback is accepted in the calls above.
    EXPECT_EQ(errText(s.client->Run(*ctx, nullptr, nullptr)), kInvalidData.text());
  }
}

TEST(ClientInput, KeyPointerAndClipboardMessages) {
  using namespace testing;
  auto s = connected(1024, 768);
  ASSERT_TRUE(s.client);
  EXPECT_TRUE(s.client->Key(0xff0d, true).ok());
  EXPECT_TRUE(s.client->Key(0x61, false).ok());
  EXPECT_TRUE(s.client->Pointer(1023, 767, 5).ok());
  // One step outside each edge. The calls succeed but must send nothing, which the comparison of
  // the wire bytes below confirms.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {1024, 0}, {0, 768}}) EXPECT_TRUE(s.client->Pointer(x, y, 1).ok());
  EXPECT_TRUE(s.client->SendClipboard("A\r\nB\rC").ok());
  EXPECT_TRUE(s.client->SendClipboard("\xc3\xa9").ok());
  // A character outside Latin-1, a NUL, texts that are too long, a cut UTF-8 sequence and an
  // overlong one. 131073 is one byte more than 65536 Latin-1 characters can take in UTF-8, at two
  // bytes each.
  for (const std::string& bad : {std::string("\xe2\x82\xac"), std::string("a\0b", 3), std::string(131073, 'a'), std::string(65537, 'a'),
                                std::string("\xc3"), std::string("\xc0\x80")}) {
    EXPECT_EQ(errText(s.client->SendClipboard(bad)), kClipboardText.text());
  }
  EXPECT_TRUE(s.client->SendClipboard(std::string(65536, 'a')).ok());
  // 65537 bytes go in, but the line end becomes a single LF, so 65536 are sent, exactly the limit.
  EXPECT_TRUE(s.client->SendClipboard(std::string(65535, 'a') + "\r\n").ok());  // CR LF counts once
  s.client->Close();
  const std::string wire = s.server->drain();
  // The short messages in the order of the calls. The first clipboard text has length 5 because
  // its CR LF and its lone CR each became one LF.
  const std::string want = std::string("\x04\x01\x00\x00", 4) + u32s(0xff0d) + std::string("\x04\x00\x00\x00", 4) + u32s(0x61) +
                           "\x05\x05" + u16s(1023) + u16s(767) + u8s(6) + std::string(3, '\0') + u32s(5) + "A\nB\nC" + u8s(6) +
                           std::string(3, '\0') + u32s(1) + "\xe9";
  ASSERT_GE(wire.size(), want.size());
  EXPECT_EQ(wire.substr(0, want.size()), want);
  // Beyond the short messages there may be just the two longest texts, each with an 8-byte header.
  // The exact total shows that the refused texts wrote nothing, not even a header.
  EXPECT_EQ(wire.size(), want.size() + 2 * (8 + 65536));
  // A closed client reports kInterrupted for further input.
  EXPECT_EQ(errText(s.client->Key(1, true)), kInterrupted.text());
}

// Checks the response by itself against a value computed outside this code, so a fault in the
// key's bit order shows here without a handshake around it.
TEST(ClientInput, VNCAuthResponseKnownAnswer) {
  uint8_t out[16];
  ASSERT_TRUE(vncAuthResponse("pass", reinterpret_cast<const uint8_t*>(kChallenge.data()), out).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), kPassResponse);
}

}  // namespace
}  // namespace kv::rfb
