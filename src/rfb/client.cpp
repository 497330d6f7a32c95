// The client's handshake, update loop and input messages.
#include "rfb/client.h"

#include <algorithm>
#include <cstring>

#include "platform/tcp.h"
#include "rfb/errors.h"
#include "rfb/tls.h"

namespace kv::rfb {
namespace {

// Drives the viewer side of an RFB connection: open performs the handshake under a deadline, then
// Run requests and decodes updates until an error or cancellation ends it. Reads pass from the
// buffered r_ through Wire to timedRead; messages go out through send, whose mutex keeps input and
// update requests from mixing. conn_ points at the raw transport until VeNCrypt swaps in the TLS
// stream, while Close acts on the transport in both cases. Timeouts and cancellation work by
// calling Close under the blocked call, and a closed client cannot be reopened.
constexpr uint32_t kMaxName = 1048576;
// Incoming clipboard text up to this size is delivered; from there up to kMaxClipboardSkip it is
// read past, and beyond that the connection ends.
constexpr uint32_t kMaxClipboardRead = 65536;
constexpr uint32_t kMaxClipboardSkip = 1048576;
// Twice the wire limit, because a Latin-1 character takes at most two bytes in UTF-8.
constexpr std::size_t kMaxClipboardText = 131072;
constexpr std::size_t kMaxClipboardWire = 65536;

// SetPixelFormat (32 bpp, depth 24, little-endian true colour, red 16, green 8, blue 0) and
// SetEncodings (Hextile, Raw, DesktopSize) in one write.
constexpr uint8_t kFormatAndEncodings[36] = {
    0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
    2, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21,
};

// Runs `fn` when the scope ends.
template <class F>
struct Finally {
  // Declare the guard after whatever fn refers to, so that it runs while those objects still
  // exist.
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

// The platform's TCP stream as a byte stream of the client.
class TcpAdapter final : public transport::Stream {
 public:
  explicit TcpAdapter(std::unique_ptr<platform::TcpStream> s) : s_(std::move(s)) {}
  Result<std::size_t> read(std::span<char> buf) override { return s_->read(buf); }
  Status write(std::span<const char> data) override { return s_->write(data); }
  void close() override { s_->close(); }

 private:
  std::unique_ptr<platform::TcpStream> s_;
};

// Latin-1 bytes to UTF-8 with CR LF and lone CR as LF; empty when a NUL byte is present.
std::string fromLatin1(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == 0) {
      secureZero(out.data(), out.size());
      return {};
    }
    if (c == '\r') {
      if (i + 1 < n && p[i + 1] == '\n') ++i;
      out.push_back('\n');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The shift binds tighter than the OR: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
      // 0xA9.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// UTF-8 to Latin-1 with CR LF and lone CR as LF; false for a character outside 1..255 or bad UTF-8.
bool toLatin1(std::string_view text, std::string& out) {
  // Output is appended, so the header bytes that SendClipboard has already placed in `out` stay in
  // front. On false, `out` keeps what was converted so far.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      // Refuses overlong forms: C1 81 would decode to 0x41, which must be written as one byte.
      if (cp < 0x80) return false;
      i += 2;
    } else {
      return false;  // three- and four-byte forms are all above 255
    }
    if (cp == '\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      cp = '\n';
    }
    // C3 A9 gives 0xE9 and fits; C4 80 gives 256 and is refused.
    if (cp == 0 || cp > 255) return false;
    out.push_back(static_cast<char>(cp));
  }
  return true;
}

}  // namespace

// The time-limited reader under the buffered one.
class Client::Wire final : public Source {
 public:
  explicit Wire(Client& c) : c_(c) {}

 protected:
  Result<std::size_t> fill(char* buf, std::size_t n) override { return c_.timedRead(buf, n); }

 private:
  Client& c_;
};

// conn_ is a borrowed pointer, owned through transport_ now and through tls_ later. Wire merely
// stores the reference to the client here; reading starts with the handshake.
Client::Client(std::shared_ptr<transport::Stream> conn, Options opts)
    : transport_(std::move(conn)), conn_(transport_.get()), r_(std::make_unique<Wire>(*this)), opts_(std::move(opts)) {}

Client::~Client() { Close(); }

// Runs fn while a timer is armed that closes the whole client, not just the one call. If the hook
// can no longer be removed it counts as fired, which is how callers tell a timeout from another
// failure; they must test `fired` before the result.
template <class F>
auto Client::withTimer(Clock::duration limit, bool& fired, F&& fn) {
  auto [tctx, cancel] = Context::withTimeout(Context::background(), limit);
  const auto hook = tctx->afterCancel([this] { Close(); });
  auto result = fn();
  fired = !tctx->removeHook(hook);
  cancel();
  return result;
}

Result<std::size_t> Client::timedRead(char* buf, std::size_t n) {
  const std::span<char> span(buf, n);
  // Run sets idle_ while it waits for the next message. A still screen may send nothing for a long
  // time, so this read has no timer and ends on data, an error or Close.
  if (idle_) {
    auto got = conn_->read(span);
    // A read of zero bytes is the end of the stream and is reported like a broken connection.
    if (!got || *got == 0) return kInterrupted;
    return got;
  }
  Clock::duration limit = opts_.limits.read;
  // During the handshake a read gets what is left of the common deadline, so a server that
  // trickles single bytes cannot stretch it. With 10 s allowed and 9 s gone, the next read has 1
  // s.
  if (handshakeEnd_) {
    limit = *handshakeEnd_ - Clock::now();
    if (limit <= Clock::duration::zero()) {
      Close();
      return kTimeout;
    }
  }
  bool fired = false;
  auto got = withTimer(limit, fired, [&] { return conn_->read(span); });
  if (fired) return kTimeout;
  if (!got || *got == 0) return kInterrupted;
  return got;
}

Status Client::send(const void* data, std::size_t n) {
  // Held for the whole write so that messages from different threads do not mix. Close must not
  // take this mutex: the write timer calls it while the lock is held here.
  std::lock_guard lock(writeMu_);
  if (closed_.load()) return kInterrupted;
  bool fired = false;
  auto st = withTimer(opts_.limits.write, fired,
                      [&] { return conn_->write(std::span<const char>(static_cast<const char*>(data), n)); });
  if (fired) return kTimeout;
  // A timeout has already closed the client inside withTimer; other write failures are closed
  // here, since part of a message may have gone out.
  if (!st) {
    Close();
    return kInterrupted;
  }
  return okStatus();
}

void Client::Close() {
  // The exchange lets one caller do the work. closed_ is set before clipMu_ is taken, and
  // SetClipboardReceiver tests it under that mutex, so a receiver cannot remain installed after
  // closing.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(clipMu_);
    clipboard_.reset();
  }
  transport_->close();
}

std::pair<int, int> Client::Size() const {
  // Width and height share one value, so a reader cannot pair an old width with a new height:
  // 0x07800438 is 1920 by 1080.
  const uint32_t s = size_.load();
  return {static_cast<int>(s >> 16), static_cast<int>(s & 0xffff)};
}

Result<std::shared_ptr<Client>> Client::open(Context& ctx, std::shared_ptr<transport::Stream> conn, Options opts) {
  if (!conn) return kConnect;
  auto c = std::make_shared<Client>(std::move(conn), std::move(opts));
  c->handshakeEnd_ = Clock::now() + c->opts_.limits.handshake;
  Status st;
  {
    Client* raw = c.get();
    // The hook holds a raw pointer, so it is removed before `c` can go out of scope.
    const auto hook = ctx.afterCancel([raw] { raw->Close(); });
    st = c->handshake(ctx);
    ctx.removeHook(hook);
  }
  // Cancellation is tested first because it closes the connection, and the handshake error that
  // follows is just a consequence.
  if (auto err = ctx.err()) {
    c->Close();
    return *err;
  }
  if (!st) {
    c->Close();
    return st.error();
  }
  // Without the deadline, timedRead goes over to the per-read limit.
  c->handshakeEnd_.reset();
  return c;
}

Result<std::shared_ptr<Client>> Client::dial(Context& ctx, const std::string& address, Options opts) {
  std::string host;
  int64_t port = 0;
  if (!splitHostPort(address, host, port)) return kConnect;
  auto tcp = platform::dialTCP(ctx, host, port, opts.limits.dial);
  if (!tcp) {
    if (auto err = ctx.err()) return *err;
    return kConnect;
  }
  return open(ctx, std::make_shared<TcpAdapter>(std::move(*tcp)), std::move(opts));
}

Status Client::handshake(Context& ctx) {
  // Checked before any byte is exchanged.
  if (opts_.tls && !validServerName(opts_.tls->serverName)) return kCertificate;
  char version[12];
  KV_TRY(r_->read(version, 12));
  if (std::memcmp(version, "RFB 003.", 8) != 0 || version[11] != '\n') return kVersion;
  const std::string_view minor(version + 8, 3);
  if (minor == "003") {
    minor_ = 3;
  } else if (minor == "007") {
    minor_ = 7;
  } else if (minor == "008") {
    minor_ = 8;
  } else {
    return kVersion;
  }
  // Echoes the server's own version, so both sides continue with the same minor number.
  KV_TRY(send(version, 12));

  auto type = negotiate();
  if (!type) return type.error();
  bool vencrypt = false;
  // negotiate has chosen type 19 here; the subtype agreed inside VeNCrypt replaces it with 2 or 1.
  if (opts_.tls) {
    auto inner = startVeNCrypt();
    if (!inner) return inner.error();
    type = *inner;
    vencrypt = true;
  }
  if (*type == 2) KV_TRY(vncAuth(ctx));
  // In versions 3.3 and 3.7 a plain None has no result message; waiting for one would stall or
  // swallow later bytes.
  if (*type == 2 || minor_ == 8 || vencrypt) {
    auto result = r_->u32();
    if (!result) return result.error();
    if (*result != 0) return kAuthRefused;
  }

  // A non-zero shared flag asks the server to keep other viewers connected.
  const uint8_t shared = 1;
  KV_TRY(send(&shared, 1));
  uint8_t init[24];
  KV_TRY(r_->read(init, 24));
  // The server's pixel format in bytes 4 to 19 is ignored, because the client sets its own at the
  // end of the handshake.
  const uint32_t w = be16(init), h = be16(init + 2);
  if (!validDesktopSize(w, h)) return kResolution;
  size_.store(packSize(w, h));
  const uint32_t nameLen = static_cast<uint32_t>(init[20]) << 24 | static_cast<uint32_t>(init[21]) << 16 |
                           static_cast<uint32_t>(init[22]) << 8 | init[23];
  if (nameLen > kMaxName) return kInvalidData;
  KV_TRY(r_->skip(nameLen));
  return send(kFormatAndEncodings, sizeof kFormatAndEncodings);
}

Result<int> Client::negotiate() {
  // In 3.3 the server dictates the type as a 32-bit number: there is no list to choose from and no
  // reply to send.
  if (minor_ == 3) {
    if (opts_.tls) return kNoVeNCrypt;
    auto type = r_->u32();
    if (!type) return type.error();
    switch (*type) {
      case 1:
        if (!opts_.allowNone) return kNeedsConsent;
        return 1;
      case 2:
        return 2;
      case 0:
        return kAuthRefused;
      default:
        return kAuthUnsupported;
    }
  }
  auto count = r_->u8();
  if (!count) return count.error();
  if (*count == 0) return kAuthRefused;
  // The count is a single byte, so 255 entries are enough.
  uint8_t types[255];
  KV_TRY(r_->read(types, *count));
  auto offered = [&](uint8_t t) { return std::find(types, types + *count, t) != types + *count; };
  uint8_t choice;
  // With TLS configured only type 19 will do, without falling back to an unencrypted one.
  // Otherwise password authentication is preferred, and None needs allowNone.
  if (opts_.tls) {
    if (!offered(19)) return kNoVeNCrypt;
    choice = 19;
  } else if (offered(2)) {
    choice = 2;
  } else if (offered(1)) {
    if (!opts_.allowNone) return kNeedsConsent;
    choice = 1;
  } else {
    return kAuthUnsupported;
  }
  KV_TRY(send(&choice, 1));
  return static_cast<int>(choice);
}

Result<int> Client::startVeNCrypt() {
  uint8_t version[2];
  KV_TRY(r_->read(version, 2));
  // Version 0.2 or later is accepted, and 0.2 is the answer in either case.
  if (version[0] != 0 || version[1] < 2) return kNoVeNCrypt;
  const uint8_t mine[2] = {0, 2};
  KV_TRY(send(mine, 2));
  auto status = r_->u8();
  if (!status) return status.error();
  if (*status != 0) return kNoVeNCrypt;
  auto count = r_->u8();
  if (!count) return count.error();
  bool x509Vnc = false, x509None = false;
  // Reads the list to its end even after a match, so that the stream stands at the next message.
  for (int i = 0; i < *count; ++i) {
    auto sub = r_->u32();
    if (!sub) return sub.error();
    x509Vnc = x509Vnc || *sub == 261;
    x509None = x509None || *sub == 260;
  }
  uint32_t choice;
  if (x509Vnc) {
    choice = 261;
  } else if (x509None) {
    if (!opts_.allowNone) return kNeedsConsent;
    choice = 260;
  } else {
    return kNoVeNCrypt;
  }
  uint8_t out[4];
  put32(out, choice);
  KV_TRY(send(out, 4));
  auto accepted = r_->u8();
  if (!accepted) return accepted.error();
  // Bytes already buffered would belong to the TLS stream and be lost.
  if (*accepted != 1 || r_->buffered() != 0) return kTLS;

  // TLS setup works on the transport directly and bypasses timedRead, so the handshake deadline
  // has to be applied here.
  Clock::duration limit = *handshakeEnd_ - Clock::now();
  if (limit <= Clock::duration::zero()) {
    Close();
    return kTimeout;
  }
  bool fired = false;
  auto tls = withTimer(limit, fired, [&] {
    return TlsStream::start(*transport_, opts_.tls->serverName, opts_.tls->rootsFile);
  });
  if (fired) return kTimeout;
  if (!tls) {
    if (tls.error().is(kCertificate) || tls.error().is(kTLS)) return tls.error();
    return kTLS;
  }
  {
    // send uses conn_ under the same mutex, so it sees either the old stream or the new one.
    std::lock_guard lock(writeMu_);
    tls_ = std::move(*tls);
    conn_ = tls_.get();
  }
  r_->restart();
  // Reduced to the plain type numbers, so handshake goes on as it would without TLS.
  return choice == 261 ? 2 : 1;
}

Status Client::vncAuth(Context& ctx) {
  uint8_t challenge[16] = {};
  Finally wipe{[&] { secureZero(challenge, sizeof challenge); }};
  KV_TRY(r_->read(challenge, 16));
  if (!opts_.prompt) return kBadPassword;
  // Tested before the prompt to avoid asking in vain, and again after it so that a password
  // entered after cancellation is not used.
  if (auto err = ctx.err()) return *err;
  auto password = opts_.prompt(ctx);
  if (auto err = ctx.err()) return *err;
  if (!password) {
    if (password.error().is(kPromptCancelled) || password.error().is(kCanceled)) return password.error();
    return kAuthRefused;
  }
  // Restarts the deadline, so the time the user spent typing does not count against the server's
  // reply.
  handshakeEnd_ = Clock::now() + opts_.limits.handshake;
  uint8_t response[16] = {};
  Finally wipeResponse{[&] { secureZero(response, sizeof response); }};
  KV_TRY(vncAuthResponse(password->view(), challenge, response));
  return send(response, 16);
}

Status Client::requestUpdate(bool incremental) {
  const auto [w, h] = Size();
  // The x and y fields stay zero, so the request covers the whole desktop.
  uint8_t m[10] = {3, static_cast<uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
  put16(m + 6, static_cast<uint32_t>(w));
  put16(m + 8, static_cast<uint32_t>(h));
  return send(m, sizeof m);
}

Status Client::Run(Context& ctx, PixelsFn onPixels, SizeFn onSize) {
  const auto hook = ctx.afterCancel([this] { Close(); });
  // The lambda gathers the loop's exits into one status, so each of them reaches the hook removal
  // and Close below.
  Status st = [&]() -> Status {
    if (!onPixels) return kInvalidData;
    Decoder decoder(*r_, std::move(onPixels), [&](int w, int h) -> Status {
      // Stored before the callback, so Size() already gives the new dimensions inside onSize.
      size_.store(packSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
      return onSize ? onSize(w, h) : okStatus();
    });
    KV_TRY(requestUpdate(false));
    bool updated = false;
    for (;;) {
      uint8_t type = 0;
      // The unlimited wait covers just the type byte, and only once a first update has arrived;
      // message bodies keep the read limit.
      idle_ = updated;
      Status got = r_->read(&type, 1);
      idle_ = false;
      KV_TRY(got);
      switch (type) {
        case 0: {
          uint32_t size = size_.load();
          auto changed = decoder.update(size);
          if (!changed) return changed.error();
          updated = true;
          // Sent after the update is decoded, so one request is outstanding at a time. When the
          // decoder reports a change, the full screen is requested instead of differences.
          KV_TRY(requestUpdate(!*changed));
          break;
        }
        case 1: {
          uint8_t m[5];
          KV_TRY(r_->read(m, 5));
          // Colour map entries are three 16-bit values, six bytes each. They are skipped because
          // the client asked for true colour.
          KV_TRY(r_->skip(6u * be16(m + 3)));
          break;
        }
        case 2:
          break;
        case 3: {
          uint8_t m[7];
          KV_TRY(r_->read(m, 7));
          const uint32_t n = static_cast<uint32_t>(m[3]) << 24 | static_cast<uint32_t>(m[4]) << 16 |
                             static_cast<uint32_t>(m[5]) << 8 | m[6];
          KV_TRY(receiveClipboard(n));
          break;
        }
        // The length of an unknown message cannot be known, so there is no way to find the next
        // one.
        default:
          return kInvalidData;
      }
    }
  }();
  ctx.removeHook(hook);
  Close();
  if (auto err = ctx.err()) return *err;
  return st;
}

Status Client::receiveClipboard(uint32_t n) {
  std::shared_ptr<ClipboardReceiver> receiver;
  {
    std::lock_guard lock(clipMu_);
    receiver = clipboard_;
  }
  // Delivers only if the receiver present when the message began is still installed, so text is
  // not handed over after a replacement or removal. The call happens outside clipMu_, so the
  // receiver may itself call SetClipboardReceiver, and the shared pointer keeps it alive
  // meanwhile.
  auto deliver = [&](const std::string& text) {
    std::shared_ptr<ClipboardReceiver> current;
    {
      std::lock_guard lock(clipMu_);
      current = clipboard_;
    }
    if (current && current == receiver && !closed_.load()) (*receiver)(text);
  };
  if (receiver && n <= kMaxClipboardRead) {
    std::string raw(n, '\0');
    Finally wipe{[&] { secureZero(raw.data(), raw.size()); }};
    KV_TRY(r_->read(raw.data(), n));
    std::string text = fromLatin1(reinterpret_cast<const unsigned char*>(raw.data()), n);
    Finally wipeText{[&] { secureZero(text.data(), text.size()); }};
    deliver(text);
    return okStatus();
  }
  // Oversized text is reported as an empty string, as is text with a NUL byte, and is not cut
  // short.
  if (receiver) deliver(std::string());
  if (n > kMaxClipboardSkip) return kInvalidData;
  return r_->skip(n);
}

void Client::SetClipboardReceiver(ClipboardReceiver receiver) {
  std::lock_guard lock(clipMu_);
  if (!receiver || closed_.load()) {
    clipboard_.reset();
    return;
  }
  clipboard_ = std::make_shared<ClipboardReceiver>(std::move(receiver));
}

Status Client::SendClipboard(std::string_view text) {
  if (text.size() > kMaxClipboardText) return kClipboardText;
  std::string msg(8, '\0');
  Finally wipe{[&] { secureZero(msg.data(), msg.size()); }};
  // Latin-1 output is no longer than the UTF-8 input, so the buffer does not move again and the
  // wipe covers the one place that held text.
  msg.reserve(8 + text.size());
  if (!toLatin1(text, msg) || msg.size() - 8 > kMaxClipboardWire) return kClipboardText;
  auto* p = reinterpret_cast<uint8_t*>(msg.data());
  p[0] = 6;
  // The length counts converted bytes: an "é" followed by CR LF is four bytes of input and goes
  // out as E9 0A, length 2.
  put32(p + 4, static_cast<uint32_t>(msg.size() - 8));
  return send(msg.data(), msg.size());
}

Status Client::Key(uint32_t keysym, bool down) {
  uint8_t m[8] = {4, static_cast<uint8_t>(down ? 1 : 0), 0, 0};
  put32(m + 4, keysym);
  return send(m, sizeof m);
}

Status Client::Pointer(int x, int y, uint8_t buttons) {
  const auto [w, h] = Size();
  // Positions outside the current desktop are dropped and count as success; at width 1920 the last
  // x sent is 1919.
  if (x < 0 || y < 0 || x >= w || y >= h) return okStatus();
  uint8_t m[6] = {5, buttons};
  put16(m + 2, static_cast<uint32_t>(x));
  put16(m + 4, static_cast<uint32_t>(y));
  return send(m, sizeof m);
}

// Accepts "host:port" and the bracketed IPv6 form: "[::1]:5900" gives host "::1" and port 5900. On
// false, `host` may already have been changed, but `port` has not.
bool splitHostPort(const std::string& address, std::string& host, int64_t& port) {
  std::string portText;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    portText = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    // A second colon without brackets is refused, since it would be unclear where the address
    // ends.
    if (host.find(':') != std::string::npos) return false;
    portText = address.substr(colon + 1);
  }
  // Five digits at most keep the sum under 100,000, and the range check after the loop cuts it to
  // 65535.
  if (portText.empty() || portText.size() > 5) return false;
  int64_t p = 0;
  for (char ch : portText) {
    if (ch < '0' || ch > '9') return false;
    p = p * 10 + (ch - '0');
  }
  if (p > 65535) return false;
  port = p;
  return true;
}

}  // namespace kv::rfb
