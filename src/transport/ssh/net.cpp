// The SSH transport's sockets, over the platform's socket calls.
#include "transport/ssh/net.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/socket_ops.h"
#include "platform/tcp.h"
#include "transport/errors.h"

namespace kv::transport::ssh::net {

const short kPollIn = platform::kSockPollIn;
const short kPollOut = platform::kSockPollOut;
const short kPollHup = platform::kSockPollHup;
const short kPollErr = platform::kSockPollErr;

namespace {

constexpr std::chrono::seconds kKeepAlive{30};

using platform::SockErr;

std::string errnoText(int err) { return platform::socketErrorText(err); }

// A read or write that found the stream ended: the peer reset it or it was shut down here.
bool streamEnded(SockErr e) { return e == SockErr::kReset || e == SockErr::kShutdown; }

}  // namespace

Result<Dialed> dialTCP(Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout) {
  auto dialed = platform::dialSocket(ctx, host, port, timeout, kKeepAlive);
  if (!dialed) return fromPlatformTcp(dialed.error());
  return Dialed{UniqueFd(dialed->socket.release()), std::move(dialed->remote)};
}

Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
  platform::Socket fds[2];
  int code = 0;
  if (!platform::makeSocketPair(fds, code)) {
    return Error::withIdentity(kNetworkOp, "socketpair: " + errnoText(code));
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void shutdownBoth(UniqueFd::Handle fd) { platform::shutdownSocket(fd, false); }

void shutdownWrite(UniqueFd::Handle fd) { platform::shutdownSocket(fd, true); }

IoResult readSome(UniqueFd::Handle fd, char* buf, std::size_t n) {
  for (;;) {
    const auto r = platform::socketRecv(fd, buf, n);
    if (r.err == SockErr::kNone) return r.n > 0 ? IoResult{Io::kDone, r.n} : IoResult{Io::kEnd};
    if (r.err == SockErr::kInterrupted) continue;
    if (r.err == SockErr::kWouldBlock) return {Io::kWouldBlock};
    if (streamEnded(r.err)) return {Io::kEnd};
    return {Io::kError};
  }
}

IoResult writeSome(UniqueFd::Handle fd, const char* buf, std::size_t n) {
  for (;;) {
    const auto r = platform::socketSend(fd, buf, n);
    if (r.err == SockErr::kNone) return {Io::kDone, r.n};
    if (r.err == SockErr::kInterrupted) continue;
    if (r.err == SockErr::kWouldBlock) return {Io::kWouldBlock};
    if (r.err == SockErr::kPipe || streamEnded(r.err)) return {Io::kEnd};
    return {Io::kError};
  }
}

bool isIPv6Literal(const std::string& text) {
  std::uint8_t addr[16];
  return platform::parseIpLiteral(text, true, addr);
}

std::string peerAddress(UniqueFd::Handle fd) { return platform::socketPeerAddress(fd); }

bool IpAddress::isLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddress::text() const {
  return platform::formatIpLiteral(v6, bytes.data());
}

std::optional<IpAddress> IpAddress::fromBytes(const uint8_t* data, std::size_t size) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddress ip;
  if (size == 16 && std::equal(data, data + 12, kMappedPrefix)) {
    data += 12;
    size = 4;
  }
  if (size == 4) {
    std::copy(data, data + 4, ip.bytes.begin());
    return ip;
  }
  if (size == 16) {
    ip.v6 = true;
    std::copy(data, data + 16, ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> parseIp(const std::string& text) {
  uint8_t raw[16] = {};
  if (platform::parseIpLiteral(text, false, raw)) return IpAddress::fromBytes(raw, 4);
  if (platform::parseIpLiteral(text, true, raw)) return IpAddress::fromBytes(raw, 16);
  return std::nullopt;
}

namespace {

// Milliseconds left until `deadline` for poll (-1: none).
int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Error streamError(const char* op, UniqueFd::Handle fd, const std::string& what) {
  const std::string peer = peerAddress(fd);
  const std::string prefix = peer.empty() ? std::string(op) : fmt::format("{} tcp {}", op, peer);
  return Error::wrap(prefix, Error::withIdentity(kNetworkOp, what));
}

// The pending error of a socket that poll flagged, or a generic text when it has none.
std::string pendingError(UniqueFd::Handle fd) {
  const int soErr = platform::socketPendingError(fd);
  return soErr != 0 ? errnoText(soErr) : "socket error";
}

}  // namespace

Status readExact(Context& ctx, UniqueFd::Handle fd, char* buf, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    if (auto err = ctx.err()) return *err;
    const auto r = platform::socketRecv(fd, buf + got, n - got);
    if (r.err == SockErr::kNone && r.n > 0) {
      got += r.n;
      continue;
    }
    if (r.err == SockErr::kNone || streamEnded(r.err)) return got == 0 ? kEOF : kUnexpectedEOF;
    if (r.err == SockErr::kInterrupted) continue;
    if (r.err != SockErr::kWouldBlock) return streamError("read", fd, errnoText(r.code));
    auto ready = waitFd(fd, false, nullptr, &ctx, msUntil(deadline));
    if (!ready) return streamError("read", fd, ready.error().text());
    switch (*ready) {
      case Ready::kWoken:
        return ctx.err().value_or(kCanceled);
      case Ready::kTimeout:
        return streamError("read", fd, "i/o timeout");
      case Ready::kError:
        return streamError("read", fd, pendingError(fd));
      default:
        break;
    }
  }
  return okStatus();
}

Status writeAll(UniqueFd::Handle fd, const char* data, std::size_t n, Clock::time_point deadline,
                const Context* ctx) {
  std::size_t sent = 0;
  while (sent < n) {
    if (ctx != nullptr) {
      if (auto err = ctx->err()) return *err;
    }
    const auto r = platform::socketSend(fd, data + sent, n - sent);
    if (r.err == SockErr::kNone) {
      sent += r.n;
      continue;
    }
    if (r.err == SockErr::kInterrupted) continue;
    if (r.err != SockErr::kWouldBlock) return streamError("write", fd, errnoText(r.code));
    auto ready = waitFd(fd, true, nullptr, ctx, msUntil(deadline));
    if (!ready) return streamError("write", fd, ready.error().text());
    switch (*ready) {
      case Ready::kWoken:
        return ctx->err().value_or(kCanceled);
      case Ready::kTimeout:
        return streamError("write", fd, "i/o timeout");
      case Ready::kError: {
        // A hang-up or error: the next send names it (EPIPE, ECONNRESET, ...).
        const auto again = platform::socketSend(fd, data + sent, n - sent);
        if (again.err == SockErr::kNone && again.n > 0) {
          sent += again.n;
          continue;
        }
        return streamError("write", fd,
                           again.err != SockErr::kNone && again.err != SockErr::kWouldBlock ? errnoText(again.code)
                                                                                              : pendingError(fd));
      }
      default:
        break;
    }
  }
  return okStatus();
}

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& ip, uint16_t port) {
  const std::string where =
      ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  const auto fail = [&](const std::string& what) {
    return Error::wrap(fmt::format("listen tcp {}", where), Error::withIdentity(kNetworkOp, what));
  };
  const auto parsed = parseIp(ip);
  if (!parsed) return fail("invalid IP address");

  std::string bound;
  const char* step = "";
  int code = 0;
  UniqueFd fd(platform::listenTcp(parsed->v6, parsed->bytes.data(), port, bound, step, code));
  if (!fd) return fail(std::string(step) + ": " + errnoText(code));
  std::unique_ptr<Listener> listener(new Listener(std::move(fd), bound));
  if (!listener->waker_.ok()) return fail("wake-up descriptor unavailable");
  return listener;
}

Listener::~Listener() = default;

void Listener::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Stop listening now, not when the last accept() leaves: a connect after close() is refused.
  // The descriptor stays valid for a thread still inside.
  if (fd_) platform::shutdownSocket(fd_.get(), false);
  waker_.wake();  // stays readable: every waiting accept() sees it
  if (inside_ == 0) fd_.reset();
}

void Listener::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0 && closed_) fd_.reset();
}

Result<Accepted> Listener::accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kNetClosed;
    ++inside_;
  }
  struct Leave {
    Listener* self;
    ~Leave() { self->leave(); }
  } leave{this};

  constexpr int kMaxBackoffMs = 1000;
  int backoffMs = 5;
  for (;;) {
    std::string peer;
    platform::SockResult res;
    UniqueFd conn(platform::acceptTcp(fd_.get(), peer, res));
    if (conn) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return kNetClosed;
      }
      return Accepted{std::move(conn), std::move(peer)};
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return kNetClosed;  // close() shut the socket down: accept fails (EINVAL)
    }
    UniqueFd::Handle waitFdNum = fd_.get();
    int waitMs = -1;
    switch (res.err) {
      case SockErr::kInterrupted:
      case SockErr::kAborted:
        continue;  // that one connection is gone; the next may be fine
      case SockErr::kWouldBlock:
        break;
      case SockErr::kResources:
        // Out of descriptors or memory: the pending connection stays queued and the listener stays
        // readable, so wait on the wake-up alone before trying again.
        waitFdNum = platform::kNoOsHandle;
        waitMs = backoffMs;
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        break;
      default:
        return Error::wrap(fmt::format("accept tcp {}", address_),
                           Error::withIdentity(kNetworkOp, errnoText(res.code)));
    }
    auto ready = waitFd(waitFdNum, false, &waker_, nullptr, waitMs);
    if (!ready) return Error::wrap(fmt::format("accept tcp {}", address_), ready.error());
    if (*ready == Ready::kWoken) return kNetClosed;
  }
}

}  // namespace kv::transport::ssh::net
