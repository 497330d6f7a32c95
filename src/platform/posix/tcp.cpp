// POSIX TCP: non-blocking sockets waited on with poll() beside a wake-up descriptor, a name look-up
// on a helper thread that an ended context or the time-out abandons.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "util/fdwait.h"

namespace kv::platform {
namespace {

// Passed on by dialTCP as both idle time and probe interval; callers of dialSocket bring their own
// value.
constexpr std::chrono::seconds kStreamKeepAlive{15};

// Lowers a leading ASCII capital so that the text reads on after a prefix: "Connection refused"
// becomes "connect: connection refused".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The identity stays reachable below the prefix, so callers test is(tcperr::network()) and need
// not parse the text.
Error netError(const std::string& prefix, const std::string& what) {
  return Error::wrap(prefix, Error::withIdentity(tcperr::network(), what));
}

// Every family but AF_INET is read as IPv6, so pass only those two; dialSocket skips the others
// before it calls this.
std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
}

// Rounds up, so 0.3 ms left gives 1 and not a zero wait that would end just before the deadline. A
// past deadline gives 0, never a negative number, and the cap of 2^30 ms (about 12 days) keeps the
// cast within int.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A look-up on its own thread. The caller may walk away; the thread then frees its own result.
struct Lookup {
  // Guards all the fields below. Caller and worker each hold a shared_ptr to the struct, so it
  // outlives whichever leaves first.
  std::mutex mu;
  std::condition_variable cv;
  // At most one of done and abandoned becomes true: the side that takes mu first settles who frees
  // the result.
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  // The worker's errno, of use only when rc is EAI_SYSTEM.
  int sysErr = 0;
  addrinfo* result = nullptr;
};

// nullopt: `dctx` ended first.
Result<std::optional<AddrList>> resolve(Context& dctx, const std::string& host, uint16_t port) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first try takes IP literals only, which needs no resolver and so no thread; a host name
  // fails here and goes on to the worker.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &out) == 0) return std::optional(AddrList(out));

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread worker;
  try {
    // Everything is captured by value because an abandoned worker outlives this call and its
    // arguments.
    worker = std::thread([lookup, host, service, hints] {
      addrinfo* res = nullptr;
      const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      // errno belongs to the thread, so it is saved here, before another call can change it, and
      // handed over in the struct.
      const int e = errno;
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) {
        if (res != nullptr) ::freeaddrinfo(res);
        return;
      }
      lookup->rc = r;
      lookup->sysErr = e;
      lookup->result = res;
      lookup->done = true;
      lookup->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("dial tcp: lookup {}: {}", host, e.what()));
  }
  // The hook takes mu although it changes nothing: otherwise its notify could fall between the
  // waiter's check of dctx.done() and its sleep, and be lost.
  const auto hook = dctx.afterCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || dctx.done(); });
  // Only done is tested, so a look-up that finished just as the context ended still counts.
  if (!lookup->done) {
    lookup->abandoned = true;
    lock.unlock();
    worker.detach();  // ends by itself when the resolver returns, and frees its result
    dctx.removeHook(hook);
    return std::optional<AddrList>();
  }
  // The hook needs mu as well, so it is not held while the hook is removed.
  lock.unlock();
  worker.join();
  dctx.removeHook(hook);
  if (lookup->rc != 0) {
    const std::string why = lookup->rc == EAI_SYSTEM ? errnoText(lookup->sysErr) : ::gai_strerror(lookup->rc);
    return Error::wrap(fmt::format("dial tcp: lookup {}", host), Error::withIdentity(tcperr::lookup(), why));
  }
  return std::optional(AddrList(lookup->result));
}

// Values under one second are raised to 1, as the kernel refuses 0. With 15, probing starts after
// 15 idle seconds and repeats every 15.
void tune(int fd, std::chrono::seconds keepAlive) {
  const int one = 1;
  const int idle = static_cast<int>(std::max<long long>(keepAlive.count(), 1));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// close() leaves the descriptor open and only ends the traffic, so a thread still inside read() or
// write() cannot meet a reused number. The descriptor goes with the object, which must therefore
// outlive those calls.
class PosixTcpStream final : public TcpStream {
 public:
  PosixTcpStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}
  bool ok() const { return waker_.ok(); }

  Result<std::size_t> read(std::span<char> buf) override {
    // An empty buffer yields 0 even on a closed stream; 0 means the peer's end only when there was
    // room to read into.
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (closed_.load()) return tcperr::closed();
      const ssize_t r = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (r >= 0) {
        // The shutdown in close() makes recv() return 0 just as the peer's end does; the flag
        // tells the two apart.
        if (r == 0 && closed_.load()) return tcperr::closed();
        return static_cast<std::size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return tcperr::closed();
        return netError("read tcp " + remote_, errnoText(errno));
      }
      // Which of the two descriptors became ready does not matter: the loop starts over, and
      // closed_ or the next recv() decides.
      auto ready = waitFd(fd_.get(), false, &waker_, nullptr, -1);
      if (!ready) return netError("read tcp " + remote_, ready.error().text());
    }
  }

  Status write(std::span<const char> data) override {
    while (!data.empty()) {
      if (closed_.load()) return tcperr::closed();
      // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
      // default ends the process.
      const ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        // send() may take only part, say 200 of 1000 bytes; the loop then goes on with the other
        // 800.
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return tcperr::closed();
        return netError("write tcp " + remote_, errnoText(errno));
      }
      auto ready = waitFd(fd_.get(), true, &waker_, nullptr, -1);
      if (!ready) return netError("write tcp " + remote_, ready.error().text());
    }
    return okStatus();
  }

  void close() override {
    // The flag is set before the wake-up, so a woken thread finds it true and does not wait again.
    if (closed_.exchange(true)) return;
    waker_.wake();
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  const UniqueFd fd_;
  const std::string remote_;
  const Waker waker_;
  std::atomic<bool> closed_{false};
};

// nullopt: `dctx` ended first.
Result<std::optional<UniqueFd>> connectOne(Context& dctx, const addrinfo* ai, Clock::time_point deadline,
                                           std::chrono::seconds keepAlive) {
  const std::string prefix = "dial tcp " + formatAddress(ai->ai_addr);
  // Non-blocking from the start, so connect() returns EINPROGRESS and the wait below can keep to
  // the deadline.
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return netError(prefix, "socket: " + errnoText(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return netError(prefix, "connect: " + errnoText(errno));
  if (rc != 0) {
    auto ready = waitFd(fd.get(), true, nullptr, &dctx, remainingMs(deadline));
    if (!ready) return netError(prefix, ready.error().text());
    if (*ready == Ready::kWoken || *ready == Ready::kTimeout) return std::optional<UniqueFd>();
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // A socket turns writable when the connect fails, too; SO_ERROR holds the real outcome.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return netError(prefix, "connect: " + errnoText(soErr));
  }
  tune(fd.get(), keepAlive);
  return std::optional(std::move(fd));
}

}  // namespace

// Forgetting the number makes a second reset() harmless; it could by then belong to another file.
void OwnedSocket::reset() {
  if (s_ >= 0) ::close(s_);
  s_ = kNoSocket;
}

// One deadline covers the look-up and all addresses together: with a 5 s time-out and a 2 s
// look-up, 3 s remain for every connect attempt combined.
Result<DialedSocket> dialSocket(Context& ctx, const std::string& host, int64_t port, Clock::duration timeout,
                                std::chrono::seconds keepAlive) {
  if (auto err = ctx.err()) return *err;
  // Checked before the cast to uint16_t, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return Error(fmt::format("dial tcp {}: invalid port", joinHostPort(host, port)));
  const auto deadline = Clock::now() + timeout;
  // shared_from_this() requires that a shared_ptr already owns ctx.
  auto [dctx, cancel] = Context::withDeadline(ctx.shared_from_this(), deadline);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  // An end of `dctx` is the caller's context or the time-out.
  auto ended = [&](const std::string& address) -> Error {
    // The caller's context is asked first, so its own error is not reported as a time-out.
    if (auto err = ctx.err()) return *err;
    return netError("dial tcp " + address, "i/o timeout");
  };

  auto addrs = resolve(*dctx, host, static_cast<uint16_t>(port));
  if (!addrs) return addrs.error();
  if (!*addrs) return ended(joinHostPort(host, port));
  std::optional<Error> last;
  for (const addrinfo* ai = (*addrs)->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto fd = connectOne(*dctx, ai, deadline, keepAlive);
    if (!fd) {
      // A failed address is not final: "localhost" may be refused on ::1 and still connect on
      // 127.0.0.1. Only the last failure is reported.
      last = fd.error();
      continue;
    }
    // The deadline is shared, so once it has passed the remaining addresses are not tried.
    if (!*fd) return ended(formatAddress(ai->ai_addr));
    // The context may end just as the connect succeeds; the new socket is then closed by its
    // UniqueFd.
    if (auto err = ctx.err()) return *err;
    return DialedSocket{OwnedSocket((*fd)->release()), formatAddress(ai->ai_addr)};
  }
  if (last) return *last;
  return Error::wrap(fmt::format("dial tcp: lookup {}", host),
                     Error::withIdentity(tcperr::lookup(), "no suitable address found"));
}

Result<std::unique_ptr<TcpStream>> dialTCP(Context& ctx, const std::string& host, int64_t port,
                                           Clock::duration timeout) {
  auto dialed = dialSocket(ctx, host, port, timeout, kStreamKeepAlive);
  if (!dialed) return dialed.error();
  // Ownership passes from the OwnedSocket to the stream, which also closes the socket if the check
  // below fails.
  auto stream = std::make_unique<PosixTcpStream>(UniqueFd(dialed->socket.release()), dialed->remote);
  if (!stream->ok()) return netError("dial tcp " + dialed->remote, "wake-up descriptor unavailable");
  return std::unique_ptr<TcpStream>(std::move(stream));
}

}  // namespace kv::platform
