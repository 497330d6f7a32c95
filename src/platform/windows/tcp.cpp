// Windows TCP: non-blocking Winsock sockets waited on with WSAPoll beside a wake-up socket (a UDP
// socket connected to itself: one datagram makes it readable for every waiter), a name look-up on a
// helper thread that an ended context or the time-out abandons.
#include "platform/tcp.h"
#include "platform/windows/winsock_init.h"

// winsock2.h must come before the headers that use its types.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kv::platform {
namespace {

// Dials a TCP connection and wraps it in a stream whose blocking calls another thread can end.
// dialSocket sets one deadline for the whole dial, resolves the host to a list of addresses and
// hands them in turn to connectOne until one connects. dialTCP puts the socket into a
// WindowsTcpStream. The sockets are non-blocking, so each wait is a WSAPoll on the socket and a
// WakeSocket together; a cancelled context or close() sends the wake-up. Inside the dial, an empty
// optional means the context or the deadline ended it, while an Error is a real failure.
constexpr std::chrono::seconds kStreamKeepAlive{15};

std::string errorText(int code) { return winsockErrorText(code); }

Error netError(const std::string& prefix, const std::string& what) {
  return Error::wrap(prefix, Error::withIdentity(tcperr::network(), what));
}

std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Rounds up, so 0.4 ms left waits 1 ms instead of polling with 0 before the deadline. A passed
// deadline gives 0, never a negative number, which WSAPoll would take as waiting forever. The cap
// keeps the value inside an int.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

using Socket = OwnedSocket;

// A UDP socket connected to itself; wake() makes it readable for good.
class WakeSocket {
 public:
  // Any failed step returns with s_ still unset, which ok() reports. Binding to port 0 lets the
  // system choose a port, so getsockname must read it back before the socket can connect to its
  // own address.
  WakeSocket() {
    Socket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!s.valid()) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    u_long nonBlocking = 1;
    ::ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    s_ = std::move(s);
  }
  bool ok() const { return s_.valid(); }
  SOCKET get() const { return s_.get(); }
  void wake() const {
    const char one = 1;
    ::send(s_.get(), &one, 1, 0);
  }

 private:
  Socket s_;
};

enum class Wait { kReady, kWoken, kTimeout, kError };

// Waits for `s` to be readable (or writable when `forWrite`), or `wake` to be woken.
Wait waitSocket(SOCKET s, bool forWrite, const WakeSocket& wake, int timeoutMs, int* err) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = s;
  fds[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
  fds[1].fd = wake.get();
  fds[1].events = POLLRDNORM;
  const int n = ::WSAPoll(fds, 2, timeoutMs);
  if (n == SOCKET_ERROR) {
    *err = ::WSAGetLastError();
    return Wait::kError;
  }
  if (n == 0) return Wait::kTimeout;
  if (fds[1].revents != 0) return Wait::kWoken;
  return Wait::kReady;
}

// Shared by resolve and its worker, with the fields guarded by mu. At most one of done and
// abandoned becomes true, and that decides who frees result: resolve after done, the worker after
// abandoned.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Returns an empty optional when dctx ends before the look-up does. A literal address is parsed on
// the calling thread first, with AI_NUMERICHOST ruling out a name query, so only real names cost a
// thread.
Result<std::optional<AddrList>> resolve(Context& dctx, const std::string& host, uint16_t port) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &out) == 0) return std::optional(AddrList(out));

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread worker;
  try {
    // Captures copies and a shared Lookup, because a detached worker can outlive resolve and its
    // arguments.
    worker = std::thread([lookup, host, service, hints] {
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
  } catch (const std::system_error& e) {
    return Error("dial tcp: lookup " + host + ": " + e.what());
  }
  // Taking mu before notifying closes the gap between the waiter's check of dctx.done() and its
  // sleep; without it the notification could be lost there.
  const auto hook = dctx.afterCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || dctx.done(); });
  // A finished look-up is used even if dctx ended at the same moment. Otherwise getaddrinfo cannot
  // be interrupted, so the worker is left to finish alone. The lock is released before removeHook
  // because the hook's callback takes the same mutex.
  if (!lookup->done) {
    lookup->abandoned = true;
    lock.unlock();
    worker.detach();
    dctx.removeHook(hook);
    return std::optional<AddrList>();
  }
  lock.unlock();
  worker.join();
  dctx.removeHook(hook);
  if (lookup->rc != 0) {
    return Error::wrap("dial tcp: lookup " + host, Error::withIdentity(tcperr::lookup(), errorText(lookup->rc)));
  }
  return std::optional(AddrList(lookup->result));
}

void tune(SOCKET s, std::chrono::seconds keepAlive) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Keep-alive times are in milliseconds: 15 s becomes 15000, and zero or less is raised to 1000.
  const auto ms = static_cast<ULONG>(std::max<long long>(keepAlive.count(), 1) * 1000);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;
  ka.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

// A reader or writer blocked in one thread is released by close() from another. The socket handle
// stays open until the object is destroyed, so a call still in progress never works on a closed or
// reused handle.
class WindowsTcpStream final : public TcpStream {
 public:
  WindowsTcpStream(Socket s, std::string remote) : s_(std::move(s)), remote_(std::move(remote)) {}
  bool ok() const { return wake_.ok(); }

  // Tries recv first and waits only on WSAEWOULDBLOCK. After a wake-up the loop comes round to the
  // closed_ check. For a non-empty buffer, 0 means the peer finished sending, unless close() was
  // called: its shutdown also makes recv return 0, hence the second check.
  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    for (;;) {
      if (closed_.load()) return tcperr::closed();
      const int r = ::recv(s_.get(), buf.data(), want, 0);
      if (r >= 0) {
        if (r == 0 && closed_.load()) return tcperr::closed();
        return static_cast<std::size_t>(r);
      }
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        if (closed_.load()) return tcperr::closed();
        return netError("read tcp " + remote_, errorText(code));
      }
      int err = 0;
      if (waitSocket(s_.get(), false, wake_, -1, &err) == Wait::kError) {
        return netError("read tcp " + remote_, errorText(err));
      }
    }
  }

  // Returns ok only once all of `data` was accepted by send, which may take several partial sends.
  // On an error, part of it may already have gone out.
  Status write(std::span<const char> data) override {
    while (!data.empty()) {
      if (closed_.load()) return tcperr::closed();
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      const int r = ::send(s_.get(), data.data(), chunk, 0);
      if (r >= 0) {
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        if (closed_.load()) return tcperr::closed();
        return netError("write tcp " + remote_, errorText(code));
      }
      int err = 0;
      if (waitSocket(s_.get(), true, wake_, -1, &err) == Wait::kError) {
        return netError("write tcp " + remote_, errorText(err));
      }
    }
    return okStatus();
  }

  // closed_ must be set before the wake-up, so that a woken thread sees it and returns
  // tcperr::closed() instead of waiting again. Later calls do nothing.
  void close() override {
    if (closed_.exchange(true)) return;
    wake_.wake();
    ::shutdown(s_.get(), SD_BOTH);
  }

 private:
  const Socket s_;
  const std::string remote_;
  const WakeSocket wake_;
  std::atomic<bool> closed_{false};
};

// nullopt: `dctx` ended first (or the time-out passed).
Result<std::optional<Socket>> connectOne(Context& dctx, const addrinfo* ai, Clock::time_point deadline,
                                         std::chrono::seconds keepAlive) {
  const std::string prefix = "dial tcp " + formatAddress(ai->ai_addr);
  Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s.valid()) return netError(prefix, "socket: " + errorText(::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
    return netError(prefix, "ioctlsocket: " + errorText(::WSAGetLastError()));
  }
  if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return netError(prefix, "connect: " + errorText(code));
    WakeSocket wake;
    if (!wake.ok()) return netError(prefix, "wake-up socket: " + errorText(::WSAGetLastError()));
    // The callback refers to the local `wake`, so the hook has to be removed before this block
    // ends.
    const auto hook = dctx.afterCancel([&wake] { wake.wake(); });
    WSAPOLLFD fds[2] = {};
    fds[0].fd = s.get();
    fds[0].events = POLLWRNORM;
    fds[1].fd = wake.get();
    fds[1].events = POLLRDNORM;
    const int n = ::WSAPoll(fds, 2, remainingMs(deadline));
    // Saved before removeHook, which could overwrite the thread's last error.
    const int pollErr = ::WSAGetLastError();
    dctx.removeHook(hook);
    if (n == SOCKET_ERROR) return netError(prefix, "poll: " + errorText(pollErr));
    if (n == 0 || fds[1].revents != 0) return std::optional<Socket>();
    // A failed connect also ends the poll, so readiness alone proves nothing; SO_ERROR holds the
    // outcome, 0 for connected.
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) {
      soErr = ::WSAGetLastError();
    }
    if (soErr != 0) return netError(prefix, "connect: " + errorText(soErr));
  }
  tune(s.get(), keepAlive);
  return std::optional(std::move(s));
}

}  // namespace

void OwnedSocket::reset() {
  if (s_ != kNoSocket) ::closesocket(s_);
  s_ = kNoSocket;
}

Result<DialedSocket> dialSocket(Context& ctx, const std::string& host, int64_t port, Clock::duration timeout,
                                std::chrono::seconds keepAlive) {
  if (auto err = ctx.err()) return *err;
  if (port < 0 || port > 65535) return Error("dial tcp " + joinHostPort(host, port) + ": invalid port");
  if (const int rc = winsockReady(); rc != 0) return Error("WSAStartup: " + errorText(rc));
  const auto deadline = Clock::now() + timeout;
  auto [dctx, cancel] = Context::withDeadline(ctx.shared_from_this(), deadline);
  // Cancels dctx on every return path, early errors included.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  // dctx ends both on cancellation and at the deadline; only an error on the caller's own ctx
  // tells the first from the second.
  auto ended = [&](const std::string& address) -> Error {
    if (auto err = ctx.err()) return *err;
    return netError("dial tcp " + address, "i/o timeout");
  };

  auto addrs = resolve(*dctx, host, static_cast<uint16_t>(port));
  if (!addrs) return addrs.error();
  if (!*addrs) return ended(joinHostPort(host, port));
  std::optional<Error> last;
  // A refused address is remembered and the next one tried, so a total failure reports the last
  // error. An ended context stops the loop, since the deadline is shared by all addresses.
  for (const addrinfo* ai = (*addrs)->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto s = connectOne(*dctx, ai, deadline, keepAlive);
    if (!s) {
      last = s.error();
      continue;
    }
    if (!*s) return ended(formatAddress(ai->ai_addr));
    if (auto err = ctx.err()) return *err;
    return DialedSocket{std::move(**s), formatAddress(ai->ai_addr)};
  }
  if (last) return *last;
  return Error::wrap("dial tcp: lookup " + host, Error::withIdentity(tcperr::lookup(), "no suitable address found"));
}

Result<std::unique_ptr<TcpStream>> dialTCP(Context& ctx, const std::string& host, int64_t port,
                                           Clock::duration timeout) {
  auto dialed = dialSocket(ctx, host, port, timeout, kStreamKeepAlive);
  if (!dialed) return dialed.error();
  auto stream = std::make_unique<WindowsTcpStream>(std::move(dialed->socket), dialed->remote);
  if (!stream->ok()) return netError("dial tcp " + dialed->remote, "wake-up socket unavailable");
  return std::unique_ptr<TcpStream>(std::move(stream));
}

}  // namespace kv::platform
