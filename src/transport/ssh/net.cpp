// POSIX sockets for the SSH transport.
#include "transport/ssh/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/tcp.h"
#include "transport/errors.h"

namespace kv::transport::ssh::net {

const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;
const short kPollHup = POLLHUP;
const short kPollErr = POLLERR;

namespace {

constexpr std::chrono::seconds kKeepAlive{30};

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

Result<Dialed> dialTCP(Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout) {
  auto dialed = platform::dialSocket(ctx, host, port, timeout, kKeepAlive);
  if (!dialed) return fromPlatformTcp(dialed.error());
  return Dialed{UniqueFd(dialed->socket.release()), std::move(dialed->remote)};
}

Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::withIdentity(kNetworkOp, "socketpair: " + errnoText(errno));
  }
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void shutdownBoth(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void shutdownWrite(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

IoResult readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return {Io::kDone, static_cast<std::size_t>(r)};
    if (r == 0) return {Io::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWouldBlock};
    if (errno == ECONNRESET || errno == ESHUTDOWN) return {Io::kEnd};
    return {Io::kError};
  }
}

IoResult writeSome(int fd, const char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return {Io::kDone, static_cast<std::size_t>(r)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWouldBlock};
    if (errno == EPIPE || errno == ECONNRESET || errno == ESHUTDOWN) return {Io::kEnd};
    return {Io::kError};
  }
}

bool isIPv6Literal(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddress(reinterpret_cast<const sockaddr*>(&ss));
}

bool IpAddress::isLoopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out) == nullptr) return "";
  return out;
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
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1) return IpAddress::fromBytes(raw, 4);
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) return IpAddress::fromBytes(raw, 16);
  return std::nullopt;
}

namespace {

// Milliseconds left until `deadline` for poll (-1: none).
int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Error streamError(const char* op, int fd, const std::string& what) {
  const std::string peer = peerAddress(fd);
  const std::string prefix = peer.empty() ? std::string(op) : fmt::format("{} tcp {}", op, peer);
  return Error::wrap(prefix, Error::withIdentity(kNetworkOp, what));
}

// The pending error of a socket that poll flagged, or a generic text when it has none.
std::string pendingError(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  return soErr != 0 ? errnoText(soErr) : "socket error";
}

}  // namespace

Status readExact(Context& ctx, int fd, char* buf, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    if (auto err = ctx.err()) return *err;
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    const int err = r == 0 ? 0 : errno;
    if (r == 0 || err == ECONNRESET || err == ESHUTDOWN) return got == 0 ? kEOF : kUnexpectedEOF;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return streamError("read", fd, errnoText(err));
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

Status writeAll(int fd, const char* data, std::size_t n, Clock::time_point deadline, const Context* ctx) {
  std::size_t sent = 0;
  while (sent < n) {
    if (ctx != nullptr) {
      if (auto err = ctx->err()) return *err;
    }
    const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return streamError("write", fd, errnoText(err));
    auto ready = waitFd(fd, true, nullptr, ctx, msUntil(deadline));
    if (!ready) return streamError("write", fd, ready.error().text());
    switch (*ready) {
      case Ready::kWoken:
        return ctx->err().value_or(kCanceled);
      case Ready::kTimeout:
        return streamError("write", fd, "i/o timeout");
      case Ready::kError: {
        // A hang-up or error: the next send names it (EPIPE, ECONNRESET, ...).
        const ssize_t again = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (again > 0) {
          sent += static_cast<std::size_t>(again);
          continue;
        }
        return streamError("write", fd, again < 0 && errno != EAGAIN ? errnoText(errno) : pendingError(fd));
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

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (parsed->v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, parsed->bytes.data(), 16);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, parsed->bytes.data(), 4);
    len = sizeof *in;
  }

  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errnoText(errno));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (parsed->v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind: " + errnoText(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen: " + errnoText(errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    return fail("getsockname: " + errnoText(errno));
  }
  std::unique_ptr<Listener> listener(new Listener(std::move(fd), formatAddress(reinterpret_cast<sockaddr*>(&bound))));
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
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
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
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      UniqueFd conn(c);
      {
        std::lock_guard lock(mu_);
        if (closed_) return kNetClosed;
      }
      const int one = 1;
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Accepted{std::move(conn), formatAddress(reinterpret_cast<const sockaddr*>(&ss))};
    }
    const int err = errno;
    {
      std::lock_guard lock(mu_);
      if (closed_) return kNetClosed;  // close() shut the socket down: accept fails with EINVAL
    }
    int waitFdNum = fd_.get();
    int waitMs = -1;
    switch (err) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;  // that one connection is gone; the next may be fine
      case EAGAIN:
        break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: the pending connection stays queued and the listener stays
        // readable, so wait on the wake-up alone before trying again.
        waitFdNum = -1;
        waitMs = backoffMs;
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        break;
      default:
        return Error::wrap(fmt::format("accept tcp {}", address_), Error::withIdentity(kNetworkOp, errnoText(err)));
    }
    auto ready = waitFd(waitFdNum, false, &waker_, nullptr, waitMs);
    if (!ready) return Error::wrap(fmt::format("accept tcp {}", address_), ready.error());
    if (*ready == Ready::kWoken) return kNetClosed;
  }
}

}  // namespace kv::transport::ssh::net
