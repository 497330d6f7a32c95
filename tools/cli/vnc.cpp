// `kestrelvane vnc`: a desktop session of the core, directly or through an SSH session, whose
// pixel frames are painted into a local framebuffer and saved as PNG files: one of the first
// complete frame (every pixel painted at least once), or one a second into a directory until
// interrupted, from the first complete frame on. Files are written beside their destination and renamed into place.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/ssh.h"
#include "cli/sys/sys.h"

namespace kv::cli {
namespace {

// The desktop as painted so far, and how many of its pixels were painted at least once.
struct Framebuffer {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // One byte per pixel, 0 until paint() first reaches it and 1 from then on.
  std::vector<uint8_t> seen;
  // The number of ones in `seen`, kept up to date by paint() so that complete() needs no scan.
  std::size_t covered = 0;

  // Everything painted so far is forgotten, so after a size change the whole desktop must be
  // painted again before complete() holds. 400×300 takes 480000 bytes of `rgba` and 120000 of
  // `seen`.
  void resize(int nw, int nh) {
    w = nw;
    h = nh;
    rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
    seen.assign(static_cast<std::size_t>(w) * h, 0);
    covered = 0;
  }
  // Without the test on `w`, a framebuffer that has no size yet would count as complete, 0 pixels
  // of 0.
  bool complete() const { return w > 0 && covered == static_cast<std::size_t>(w) * h; }

  // One pixel frame's payload: id, x, y, w, h, BGRA rows.
  void paint(const std::string& payload) {
    // The header is 44 bytes: 36 of session id, then four 16-bit fields.
    if (payload.size() < 44) return;
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    // Each field has its high byte first: 0x01 0x90 is 400.
    const int x = p[36] << 8 | p[37], y = p[38] << 8 | p[39], pw = p[40] << 8 | p[41], ph = p[42] << 8 | p[43];
    // A frame whose length doesn't match its rectangle, or that reaches outside the desktop, is
    // dropped whole, which keeps the loops below inside both vectors. The fields can't be
    // negative, so upper bounds are enough. A 2×1 rectangle must come in exactly 52 bytes.
    if (payload.size() != 44 + static_cast<std::size_t>(pw) * ph * 4 || x + pw > w || y + ph > h) return;
    const uint8_t* src = p + 44;
    for (int r = 0; r < ph; ++r) {
      for (int c = 0; c < pw; ++c, src += 4) {
        // Rows are stored one after the other: with w = 400, column 3 of row 2 is pixel 803.
        const std::size_t i = static_cast<std::size_t>(y + r) * w + (x + c);
        uint8_t* d = &rgba[i * 4];
        // The source is BGRA and the PNG encoder takes RGBA, so red and blue change places.
        d[0] = src[2];
        d[1] = src[1];
        d[2] = src[0];
        d[3] = src[3];
        // Only the first paint of a pixel counts; repainting the same area must not bring
        // `covered` nearer to the total.
        if (!seen[i]) {
          seen[i] = 1;
          ++covered;
        }
      }
    }
  }
};

// `ctx` is the string savePNG passes in; appending gives the right result however many pieces the
// encoder delivers.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The PNG of `fb` at `path`, through a temporary file beside it.
Status savePNG(const Framebuffer& fb, const std::string& path) {
  // The picture is encoded in memory first, so an encoding failure leaves the destination
  // untouched.
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, fb.w, fb.h, 4, fb.rgba.data(), fb.w * 4) == 0) {
    return Error("não foi possível codificar o PNG");
  }
  return sys::replaceFile(path, png);
}

// Only the first line counts, without its line ending: "abc\r\n" gives "abc". An empty file gives
// an empty password, not an error.
Result<Secret> readPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("não foi possível ler " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Secret::take(line);
}

// Follows one desktop session that runVnc has already opened and will close. It keeps references
// to the client and the invocation, so both must outlive it.
class Viewer {
 public:
  Viewer(Client& client, const Invocation& inv, std::string id) : client_(client), inv_(inv), id_(std::move(id)) {}

  // Until the screenshot is written, the session ends or a signal comes.
  Status run() {
    // One second back, so that in watch mode the first complete frame is saved at once.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int shot = 0;
    for (;;) {
      // Uses up every frame already received before waiting again; otherwise the wait could sleep
      // while an unread frame is at hand.
      for (;;) {
        auto f = client_.nextFrame();
        if (!f.ok()) return f.error();
        if (!*f) break;
        if ((*f)->kind == ipc::kDesktop) {
          // The payload starts with the session id; frames of other sessions are not painted.
          if ((*f)->payload.compare(0, 36, id_) == 0) fb_.paint((*f)->payload);
          if (!inv_.screenshot.empty() && fb_.complete()) return savePNG(fb_, inv_.screenshot);
          continue;
        }
        if ((*f)->kind != ipc::kControl) continue;
        auto m = parseMessage((*f)->payload);
        if (!m.ok()) return m.error();
        if (m->event() == "auth") {
          KV_TRY(client_.answer(*m));
        } else if (m->event() == "desktop.size" && m->str("session") == id_) {
          fb_.resize(static_cast<int>(m->integer("width").value_or(0)), static_cast<int>(m->integer("height").value_or(0)));
        } else if (m->event() == "state" && m->str("session") == id_) {
          const std::string state = m->str("state");
          if (state == "failed") return Error(m->str("message"));
          // Even an orderly close is an error here: the only success is a written screenshot.
          if (state == "closed") return Error("a sessão foi encerrada");
        }
      }
      // A screenshot depends on arriving frames alone, so it sets no deadline.
      int timeout = -1;
      if (!inv_.watchDir.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (fb_.complete() && now - last >= std::chrono::seconds(1)) {
          KV_TRY(savePNG(fb_, fmt::format("{}/frame-{:06}.png", inv_.watchDir, ++shot)));
          last = now;
        }
        // The time left until the next picture is due: 300 ms after a save, this is 700.
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(last + std::chrono::seconds(1) - now).count());
        if (timeout < 0) timeout = 0;
      }
      auto woken = client_.waitCore(timeout, "poll");
      if (!woken.ok()) return woken.error();
      // Returning, rather than exiting here, lets runVnc close its sessions after an interrupt.
      if (woken->signal && client_.signals().drain() != 0) return kInterrupted;
      if (woken->fromCore) KV_TRY(client_.receiveFromCore());
    }
  }

 private:
  Client& client_;
  const Invocation& inv_;
  const std::string id_;
  Framebuffer fb_;
};

// The reply is ignored: the command's outcome is already decided when this is called.
void closeSession(Client& client, const std::string& id) {
  json::Message close;
  close["session"] = id;
  (void)client.call("session.close", std::move(close));
}

}  // namespace

Outcome runVnc(Client& client, const Invocation& inv) {
  // The core's VNC password question carries no text of its own.
  client.setPrompter([terminal = client.prompter()](const Challenge& c) {
    // `terminal` is the prompter that was set before this one, so calling it doesn't recurse.
    if (c.kind != "vnc-password" || !c.prompt.empty()) return terminal(c);
    Challenge asked = c;
    asked.prompt = "Senha VNC:";
    return terminal(asked);
  });
  // This prompter wraps the one above and so is asked first: the VNC password comes from the file,
  // while other questions, such as those of the SSH login, still reach the terminal.
  if (!inv.passwordFile.empty()) {
    auto password = readPasswordFile(inv.passwordFile);
    if (!password.ok()) return failure(password.error());
    Prompter terminal = client.prompter();
    client.setPrompter([terminal, pw = std::move(*password)](const Challenge& c) {
      if (c.kind != "vnc-password") return terminal(c);
      return PromptReply{false, pw};
    });
  }

  std::string route;
  if (!inv.via.empty()) {
    auto d = parseDestination(inv.via, true);
    if (!d.ok()) return failure(d.error());
    // A separate invocation, so that the SSH profile can't pick up the VNC host and port held in
    // `inv`.
    Invocation ssh;
    ssh.user = d->user;
    ssh.host = d->host;
    ssh.port = d->port;
    ssh.keyPath = inv.keyPath;
    route = newSessionID();
    json::Message open;
    open["session"] = route;
    open["profile"] = sshProfile(ssh, "ssh");
    auto opened = client.call("session.open", std::move(open));
    if (!opened.ok()) return failure(opened.error());
    // The SSH session must be ready before desktop.open names it as its route. It is already open
    // at this point, so a failure has to close it.
    if (auto st = waitReady(client, route); !st.ok()) {
      closeSession(client, route);
      return failure(st.error());
    }
  }

  const std::string id = newSessionID();
  json::Message open;
  open["session"] = id;
  open["profile"] = json::Object{{"kind", "vnc"}, {"host", inv.host}, {"port", inv.port}};
  open["vncTLS"] = inv.tls;
  open["allowNone"] = inv.allowNone;
  // Plaintext is allowed explicitly only for a direct connection without TLS; with a route or with
  // TLS the field is left out.
  if (!route.empty()) {
    open["sshSession"] = route;
  } else if (!inv.tls) {
    open["allowPlaintext"] = true;
  }
  Outcome out;
  auto opened = client.call("desktop.open", std::move(open));
  if (!opened.ok()) {
    out = failure(opened.error());
  } else {
    auto st = Viewer(client, inv, id).run();
    if (!st.ok()) out = failure(st.error());
    // Closed on success and failure alike, and before the SSH session that carries it.
    closeSession(client, id);
  }
  if (!route.empty()) closeSession(client, route);
  return out;
}

}  // namespace kv::cli
