// The RFB client (protocol versions 3.3, 3.7 and 3.8): the handshake with None, VNC authentication
// or VeNCrypt, the update loop with Raw, Hextile and DesktopSize, key and pointer events and
// Latin-1 clipboard text. It speaks over any byte stream (a TCP connection, an SSH channel, and TLS
// over either), so tests replay servers from memory.
//
// Threading: Run owns every read after the handshake; Key, Pointer and SendClipboard may come from
// other tasks at the same time (each message is written whole); Size, Close and
// SetClipboardReceiver from any task. The clipboard receiver is called from Run's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rfb/decode.h"
#include "rfb/source.h"
#include "transport/connection.h"
#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::rfb {

class TlsStream;

// Asks the user for the VNC password. A cancellation carries kPromptCancelled (or is the
// context's error) and is passed up unchanged.
using PasswordPrompt = std::function<Result<Secret>(Context& ctx)>;
using ClipboardReceiver = std::function<void(const std::string& text)>;

// VeNCrypt: the name the server's certificate must carry, and the roots to accept (a PEM file;
// empty means the system's roots, which SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere).
struct TLSSettings {
  std::string serverName;
  std::string rootsFile;
};

struct Limits {
  std::chrono::milliseconds handshake{20000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{10000};
  std::chrono::milliseconds dial{15000};
};

struct Options {
  bool allowNone = false;
  PasswordPrompt prompt;
  std::optional<TLSSettings> tls;
  Limits limits;
};

// What a desktop session needs of its client.
class DesktopClient {
 public:
  virtual ~DesktopClient() = default;
  virtual void Close() = 0;
  virtual Status Key(uint32_t keysym, bool down) = 0;
  virtual Status Pointer(int x, int y, uint8_t buttons) = 0;
  virtual Status Run(Context& ctx, PixelsFn onPixels, SizeFn onSize) = 0;
  virtual std::pair<int, int> Size() const = 0;
};

class ClipboardSender {
 public:
  virtual ~ClipboardSender() = default;
  virtual Status SendClipboard(std::string_view text) = 0;
};

class Client final : public DesktopClient, public ClipboardSender {
 public:
  // Runs the handshake over `conn`, which the client owns from now on (closed on failure).
  static Result<std::shared_ptr<Client>> open(Context& ctx, std::shared_ptr<transport::Stream> conn, Options opts);
  // A TCP connection to `address` (host:port or [host]:port), then open.
  static Result<std::shared_ptr<Client>> dial(Context& ctx, const std::string& address, Options opts);

  ~Client() override;

  void Close() override;
  Status Key(uint32_t keysym, bool down) override;
  // A position outside the framebuffer is ignored.
  Status Pointer(int x, int y, uint8_t buttons) override;
  Status Run(Context& ctx, PixelsFn onPixels, SizeFn onSize) override;
  std::pair<int, int> Size() const override;
  void SetClipboardReceiver(ClipboardReceiver receiver);
  // Latin-1 text, line ends as LF: "invalid VNC clipboard text" when it cannot be sent.
  Status SendClipboard(std::string_view text) override;

  // The protocol version the server announced (3, 7 or 8) and whether TLS carries the session.
  int minorVersion() const { return minor_; }
  bool encrypted() const { return tls_ != nullptr; }

  explicit Client(std::shared_ptr<transport::Stream> conn, Options opts);  // use open()

 private:
  class Wire;
  friend class Wire;

  Status handshake(Context& ctx);
  Result<int> negotiate();
  Result<int> startVeNCrypt();
  Status vncAuth(Context& ctx);
  Status send(const void* data, std::size_t n);
  Status requestUpdate(bool incremental);
  Status receiveClipboard(uint32_t n);
  // One read of the current stream with the limit the state asks for.
  Result<std::size_t> timedRead(char* buf, std::size_t n);
  // Runs `fn` with a timer that closes the client after `limit`; true in `fired` when it did.
  template <class F>
  auto withTimer(std::chrono::steady_clock::duration limit, bool& fired, F&& fn);

  const std::shared_ptr<transport::Stream> transport_;
  transport::Stream* conn_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<Source> r_;
  std::atomic<uint32_t> size_{0};
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  std::mutex clipMu_;
  std::shared_ptr<ClipboardReceiver> clipboard_;
  Options opts_;
  std::optional<Clock::time_point> handshakeEnd_;
  bool idle_ = false;
  int minor_ = 0;
};

// "host:port" or "[host]:port" into its parts; false when it is neither.
bool splitHostPort(const std::string& address, std::string& host, int64_t& port);

// A name a certificate may be checked against: an IP address, or a host name without the
// characters that could change what is matched.
bool validServerName(std::string_view name);

// VeNCrypt over TCP to `address`, the certificate checked for the address's host.
Result<std::shared_ptr<Client>> DialVeNCrypt(Context& ctx, const std::string& address, bool allowNone,
                                             PasswordPrompt prompt, Limits limits = {});

// The 16-byte response of VNC authentication to `challenge` with `password` (1 to 8 bytes).
Status vncAuthResponse(std::string_view password, const uint8_t challenge[16], uint8_t out[16]);

}  // namespace kv::rfb
