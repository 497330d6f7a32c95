// Desktop sessions: the checks of "desktop.open", dialling the VNC server directly or through an
// SSH session, the run that turns rectangles into pixel frames and input frames into key and
// pointer events, and the clipboard ops.
#include "host/desktop.h"

#include "host/app.h"
#include "host/session.h"
#include "platform/tcp.h"
#include "rfb/errors.h"
#include "store/validate.h"

namespace kv::host {
namespace {

// Carries a remote desktop from its open request to its end. prepareDesktop checks the options and
// builds the DesktopSession, dialDesktop connects, and runDesktop announces the size, sets active
// and stays in client->Run while rectangles go out through writer_. In the other direction
// desktopInput queues six-byte records, which a task started by runDesktop pops and sends to the
// server. The atomics active and dimensions tie these sides together: input is dropped until
// active is set, and pointer positions and rectangles are checked against the latest size.
// Clipboard text passes through DesktopClipboard, which has its own mutex and outlives the run if
// a request still holds it.
const Error kBadScreen("Dimensões de tela inválidas.");
const Error kBadOptions("Opções de acesso remoto inválidas.");
const Error kNoRDP("O cliente RDP integrado não está disponível nesta instalação.");
const Error kSSHUnavailable("Sessão SSH indisponível.");
const Error kSSHChannel("Não foi possível acessar o servidor VNC pela sessão SSH.");
const Error kClipboardUnavailable("A troca de texto não está disponível nesta sessão.");
const Error kNoRemoteText("Não há texto remoto disponível.");
const Error kClipboardIncompatible("Texto incompatível com a área de transferência remota.");
const char* const kInterrupted = "A conexão com a área de trabalho foi interrompida.";
const char* const kInputFull = "Fila de entrada da área de trabalho cheia.";
constexpr std::size_t kMaxRemoteText = 131072;

// Calls fn at the end of its scope. runDesktop depends on the reverse order of destruction: active
// is cleared first, then the clipboard, then the client is closed, and the route hook goes last.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

// "WxH", 7 to 9 characters, each side 200..8192 without a leading zero, at most 16,777,216 pixels.
bool validResolution(const std::string& text) {
  if (text.size() < 7 || text.size() > 9) return false;
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  auto side = [](const std::string& s, int64_t& v) {
    if (s.empty() || s.size() > 4 || s[0] == '0') return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 200 && v <= 8192;
  };
  int64_t w = 0, h = 0;
  // A second 'x' lands in the height and fails its digit check. "8192x2048" is exactly 16,777,216
  // pixels and passes; "4096x4097" is 16,781,312 and fails.
  return side(text.substr(0, x), w) && side(text.substr(x + 1), h) && w * h <= 16777216;
}

// Sizes reported by the server may be as small as 1x1. The limit of 8192 also keeps each side
// within the 16 bits it gets in dimensions.
bool validScreen(int w, int h) { return w >= 1 && h >= 1 && w <= 8192 && h <= 8192 && int64_t{w} * h <= 16777216; }

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

void DesktopClipboard::receive(const std::string& text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // An unsuitable text also drops the previous one, so a later read reports no text instead of a
  // stale one.
  if (text.size() > kMaxRemoteText || text.find('\0') != std::string::npos) {
    value_.clear();
  } else {
    value_ = Secret(text);
  }
}

void DesktopClipboard::clear() {
  std::lock_guard lock(mu_);
  value_.clear();
  // Makes later calls of receive and setWriter do nothing, as the client's receiver holds this
  // object and may still be called.
  closed_ = true;
  writer_.reset();
}

Secret DesktopClipboard::value() {
  std::lock_guard lock(mu_);
  return value_;
}

void DesktopClipboard::setWriter(std::shared_ptr<rfb::ClipboardSender> w) {
  std::lock_guard lock(mu_);
  if (!closed_) writer_ = std::move(w);
}

std::shared_ptr<rfb::ClipboardSender> DesktopClipboard::writer() {
  std::lock_guard lock(mu_);
  return writer_;
}

Result<store::Profile> App::prepareDesktop(const Request& req, std::shared_ptr<DesktopSession>& out) {
  auto profile = store::Normalized(req.profile);
  if (!profile) return profile.error();
  auto d = std::make_shared<DesktopSession>();
  d->allowNone = req.allowNone;
  if (req.desktopClipboard) d->clipboard = std::make_shared<DesktopClipboard>();
  // An RDP profile ends in an error on each path: bad options are reported first, and a
  // well-formed request gets kNoRDP.
  if (profile->kind == "rdp") {
    d->rdpResolution = profile->rdpSize;
    if (!req.rdpResolution.empty()) {
      if (!validResolution(req.rdpResolution)) return kBadScreen;
      d->rdpResolution = req.rdpResolution;
    }
    if (req.allowPlaintext || req.vncTLS || req.allowNone || profile->rdpClipboard || blank(profile->user)) return kBadOptions;
    return kNoRDP;
  }
  if (profile->kind != "vnc" || !req.rdpResolution.empty()) return kBadOptions;
  d->vncTLS = req.vncTLS;
  if (req.sshSession.empty()) {
    // A direct connection needs exactly one of the two flags: TLS, or explicit consent to
    // plaintext. Both or neither are refused.
    if (req.vncTLS == req.allowPlaintext) return kBadOptions;
  } else {
    // Through SSH the plaintext flag is refused, while TLS inside the channel stays optional.
    if (req.allowPlaintext) return kBadOptions;
    auto route = findSession(req.sshSession);
    if (!route || ((*route)->profile.kind != "ssh" && (*route)->profile.kind != "x11") || !(*route)->connection()) {
      return kSSHUnavailable;
    }
    d->route = *route;
  }
  out = std::move(d);
  return profile;
}

Result<std::shared_ptr<rfb::Client>> App::dialDesktop(const std::shared_ptr<Session>& s) {
  DesktopSession& d = *s->desk;
  const store::Profile& p = s->profile;
  const std::string target = platform::joinHostPort(p.host, p.port);
  rfb::Options opts;
  opts.allowNone = d.allowNone;
  opts.prompt = [this, s, target](Context& ctx) -> Result<Secret> {
    transport::Challenge ch{"vnc-password", "", target, s->profile.user, "", false};
    auto answer = ask(*s, ctx, ch);
    // Gives a cancelled prompt the identity the rfb code uses for it and keeps the text; other
    // errors pass unchanged.
    if (!answer && answer.error().is(kAuthCancelled)) return Error::withIdentity(rfb::kPromptCancelled, answer.error().text());
    return answer;
  };
  if (!d.route) {
    if (d.vncTLS) return rfb::DialVeNCrypt(*s->ctx, target, d.allowNone, std::move(opts.prompt));
    return rfb::Client::dial(*s->ctx, target, std::move(opts));
  }
  auto conn = d.route->connection();
  // The route had a connection in prepareDesktop but may have lost it since, so it is looked up
  // again.
  if (!conn) return kSSHUnavailable;
  auto* provider = transport::capability<transport::DesktopChannelProvider>(**conn);
  if (provider == nullptr) return kSSHUnavailable;
  auto channel = provider->DesktopChannel(*s->ctx, target);
  if (!channel) {
    // If the session itself has ended, that is the error to report, not a channel failure.
    if (auto err = s->ctx->err()) return *err;
    return kSSHChannel;
  }
  if (d.vncTLS) opts.tls = rfb::TLSSettings{p.host, ""};
  return rfb::Client::open(*s->ctx, std::move(*channel), std::move(opts));
}

Status App::sendDesktopSize(const Session& s, int w, int h) {
  json::Message m;
  m["event"] = "desktop.size";
  m["session"] = s.id;
  m["width"] = w;
  m["height"] = h;
  return send(std::move(m));
}

Status App::runDesktop(const std::shared_ptr<Session>& s) {
  DesktopSession& d = *s->desk;
  std::optional<Context::HookId> routeWatch;
  // Losing the SSH session fails the desktop with the SSH message rather than a general
  // interruption.
  if (d.route) routeWatch = d.route->ctx->afterCancel([s] { s->failed(kSSHUnavailable.text()); });
  Finally unwatch{[&] {
    if (routeWatch) d.route->ctx->removeHook(*routeWatch);
  }};

  auto dialed = dialDesktop(s);
  if (!dialed) return dialed.error();
  std::shared_ptr<rfb::Client> client = *dialed;
  const auto closeHook = s->ctx->afterCancel([client] { client->Close(); });
  Finally closeClient{[&] {
    s->ctx->removeHook(closeHook);
    client->Close();
  }};
  // A cancel that came during the dial stops here, before a size or "ready" is announced.
  if (auto err = s->ctx->err()) return *err;

  const auto [w, h] = client->Size();
  if (!validScreen(w, h)) return kBadScreen;
  // Both sides share one atomic so that readers never pair an old width with a new height.
  // 1920x1080 is stored as 0x07800438.
  d.dimensions.store(static_cast<uint32_t>(w) << 16 | static_cast<uint32_t>(h));
  KV_TRY(sendDesktopSize(*s, w, h));

  Finally clearClipboard{[&] {
    if (d.clipboard) d.clipboard->clear();
  }};
  if (d.clipboard) {
    client->SetClipboardReceiver([cb = d.clipboard](const std::string& text) { cb->receive(text); });
    d.clipboard->setWriter(client);
  }

  d.active.store(true);
  Finally inactive{[&] { d.active.store(false); }};
  sendState(*s, "ready", "", std::nullopt);

  WaitGroup inputDone;
  inputDone.add(1);
  // The task holds d and inputDone by reference, so runDesktop must not return before the wait at
  // its end.
  spawn([s, client, &d, &inputDone] {
    for (;;) {
      auto rec = d.input.pop(*s->ctx);
      if (!rec) break;
      const DesktopRecord& r = *rec;
      Status st;
      // Kind 4 is a key: byte 1 is 1 for pressed, and bytes 2 to 5 are the keysym, high byte
      // first, so 00 00 ff 0d gives 0xff0d. The other kind desktopInput admits is 5, the pointer,
      // with two 16-bit coordinates.
      if (r[0] == 4) {
        const uint32_t keysym = static_cast<uint32_t>(r[2]) << 24 | static_cast<uint32_t>(r[3]) << 16 |
                                static_cast<uint32_t>(r[4]) << 8 | r[5];
        st = client->Key(keysym, r[1] == 1);
      } else {
        const uint32_t dim = d.dimensions.load();
        // The screen may have shrunk since the record was queued, so positions are held to the
        // last pixel: 5000 on a 1920 wide screen becomes 1919.
        const int x = std::min<int>(r[2] << 8 | r[3], static_cast<int>(dim >> 16) - 1);
        const int y = std::min<int>(r[4] << 8 | r[5], static_cast<int>(dim & 0xffff) - 1);
        st = client->Pointer(x, y, r[1]);
      }
      if (!st) {
        s->failed(kInterrupted);
        break;
      }
    }
    inputDone.done();
  });

  Status st = client->Run(
      *s->ctx,
      [this, s, &d](int x, int y, int rw, int rh, std::string_view px) -> Status {
        if (auto err = s->ctx->err()) return *err;
        const uint32_t dim = d.dimensions.load();
        const int fw = static_cast<int>(dim >> 16), fh = static_cast<int>(dim & 0xffff);
        if (rw <= 0 || rh <= 0 || x < 0 || y < 0 || x + rw > fw || y + rh > fh) return kBadScreen;
        auto sent = writer_.pixels(s->id, x, y, rw, rh, px);
        // A failed frame write calls the App's own cancel_, not just this session's.
        if (!sent) cancel_();
        return sent;
      },
      [this, s, &d](int nw, int nh) -> Status {
        if (!validScreen(nw, nh)) return kBadScreen;
        // Stored before the event is sent, so rectangles that follow are checked against the new
        // size.
        d.dimensions.store(static_cast<uint32_t>(nw) << 16 | static_cast<uint32_t>(nh));
        return sendDesktopSize(*s, nw, nh);
      });
  // Run returning while the context is live means the connection ended by itself, which counts as
  // an interruption even without an error.
  if (!s->ctx->done()) s->failed(st ? kInterrupted : st.error().text());
  s->cancel();  // ends the input task
  // Must follow the cancel: the task may be waiting in pop, which the session's context ends.
  inputDone.wait();
  return st;
}

void App::desktopInput(const std::string& payload) {
  // 36 characters of session id followed by the 6 bytes of the record.
  if (payload.size() != 42 || !ipc::validSessionID(std::string_view(payload).substr(0, 36))) return;
  DesktopRecord r;
  for (std::size_t i = 0; i < 6; ++i) r[i] = static_cast<uint8_t>(payload[36 + i]);
  if (r[0] == 4) {
    // A key record needs a press flag of 0 or 1 and a keysym other than zero.
    if (r[1] > 1 || (r[2] | r[3] | r[4] | r[5]) == 0) return;
  } else if (r[0] != 5) {
    return;
  }
  auto found = findSession(payload.substr(0, 36));
  if (!found) return;
  const std::shared_ptr<Session>& s = *found;
  if (!s->desk || !s->desk->active.load()) return;
  if (blockedSessionID(s->id)) return;
  // A full queue of 256 records fails the session; skipping one could lose a key release and leave
  // the key held.
  if (!s->desk->input.tryPush(r)) s->failed(kInputFull);
}

void App::clipboardOp(Request& req) {
  auto found = findSession(req.session);
  std::shared_ptr<DesktopClipboard> cb;
  std::shared_ptr<Session> s;
  if (found) {
    s = *found;
    // The clipboard is also null when the open request did not ask for one, so that case gets the
    // same answer as an ended session.
    if (s->desk && s->desk->active.load() && !s->ctx->done()) cb = s->desk->clipboard;
  }
  if (!cb) return fail(kClipboardUnavailable, req);
  if (req.op == "desktop.clipboard.read") {
    Secret v = cb->value();
    if (v.empty()) return fail(kNoRemoteText, req);
    json::Message m;
    m["text"] = std::string(v.view());
    return result(std::move(m), req);
  }
  const std::string_view text = req.text.view();
  const std::size_t limit = s->profile.kind == "vnc" ? 131072 : 65536;
  if (text.empty() || text.find('\0') != std::string_view::npos || text.size() > limit) {
    return fail(kClipboardIncompatible, req);
  }
  auto writer = cb->writer();
  // The exchange claims the single sending slot, so a second write is refused while one runs. The
  // writer is tested first because a claim without a task would never be released.
  if (!writer || cb->sending.exchange(true)) return fail(kClipboardUnavailable, req);
  spawn([this, s, cb, writer, req = std::move(req)]() mutable {
    auto st = writer->SendClipboard(req.text.view());
    // Released before any reply, so each outcome frees the slot and a write sent on receiving the
    // reply can claim it.
    cb->sending.store(false);
    if (!st) return fail(st.error().is(rfb::kClipboardText) ? kClipboardIncompatible : kClipboardUnavailable, req);
    // Even a successful send is answered as unavailable if the session ended meanwhile.
    if (s->ctx->done()) return fail(kClipboardUnavailable, req);
    result(req);
  });
}

}  // namespace kv::host
