// POSIX sockets for the SSH transport.
#include "transport/ssh/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/errors.h"

namespace kv::transport::ssh::net {

const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;
const short kPollHup = POLLHUP;
const short kPollErr = POLLERR;

namespace {

constexpr int kKeepAliveSeconds = 30;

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

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A look-up on its own thread. The caller may walk away; the thread then frees its own result.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
};

Result<AddrList> resolve(Context& ctx, const std::string& host, uint16_t port) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out);
  if (rc == 0) return AddrList(out);

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread worker([lookup, host, service, hints] {
    addrinfo* res = nullptr;
    const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    if (lookup->abandoned) {
      if (res != nullptr) ::freeaddrinfo(res);
      return;
    }
    lookup->rc = r;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.notify_all();
  });
  const auto hook = ctx.afterCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || ctx.done(); });
  if (!lookup->done) {
    lookup->abandoned = true;
    lock.unlock();
    worker.detach();  // ends by itself when the resolver returns
    ctx.removeHook(hook);
    return ctx.err().value_or(kCanceled);
  }
  lock.unlock();
  worker.join();
  ctx.removeHook(hook);
  if (lookup->rc != 0) {
    const std::string why = lookup->rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(lookup->rc);
    return Error::wrap(fmt::format("dial tcp: lookup {}", host), Error::withIdentity(kNameResolution, why));
  }
  return AddrList(lookup->result);
}

void tune(int fd) {
  const int one = 1;
  const int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

Error dialError(const std::string& address, const std::string& what) {
  return Error::wrap(fmt::format("dial tcp {}", address), Error::withIdentity(kNetworkOp, what));
}

Result<Dialed> connectOne(Context& ctx, const addrinfo* ai, Clock::duration timeout) {
  const std::string address = formatAddress(ai->ai_addr);
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return dialError(address, "socket: " + errnoText(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return dialError(address, "connect: " + errnoText(errno));
  if (rc != 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    auto ready = waitFd(fd.get(), true, nullptr, &ctx, static_cast<int>(std::max<long long>(ms, 1)));
    if (!ready) return dialError(address, ready.error().text());
    if (*ready == Ready::kWoken) return ctx.err().value_or(kCanceled);
    if (*ready == Ready::kTimeout) return dialError(address, "i/o timeout");
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return dialError(address, "connect: " + errnoText(soErr));
  }
  tune(fd.get());
  return Dialed{std::move(fd), address};
}

}  // namespace

Result<Dialed> dialTCP(Context& ctx, const std::string& host, uint16_t port, Clock::duration timeout) {
  if (auto err = ctx.err()) return *err;
  auto addrs = resolve(ctx, host, port);
  if (!addrs) return addrs.error();
  std::optional<Error> last;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto dialed = connectOne(ctx, ai, timeout);
    if (dialed) return dialed;
    if (ctx.done()) return ctx.err().value_or(kCanceled);
    last = dialed.error();
  }
  if (last) return *last;
  return Error::wrap(fmt::format("dial tcp: lookup {}", host),
                     Error::withIdentity(kNameResolution, "no suitable address found"));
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

}  // namespace kv::transport::ssh::net
