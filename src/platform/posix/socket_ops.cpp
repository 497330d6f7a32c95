// BSD sockets of the SSH transport.
#include "platform/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kv::platform {

const short kSockPollIn = POLLIN;
const short kSockPollOut = POLLOUT;
const short kSockPollHup = POLLHUP;
const short kSockPollErr = POLLERR;

namespace {

// Sorts an errno value into the classes callers act on and keeps the raw number in `code` for
// socketErrorText().
SockResult failed(int code) {
  SockResult r;
  r.code = code;
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second label would not compile.
    case EWOULDBLOCK:
#endif
      r.err = SockErr::kWouldBlock;
      break;
    case EINTR:
      r.err = SockErr::kInterrupted;
      break;
    case ECONNRESET:
      r.err = SockErr::kReset;
      break;
    case ESHUTDOWN:
      r.err = SockErr::kShutdown;
      break;
    case EPIPE:
      r.err = SockErr::kPipe;
      break;
    case ECONNABORTED:
    case EPROTO:
      r.err = SockErr::kAborted;
      break;
    // Shortages of descriptors or memory, kept apart because they say nothing about the state of
    // the socket itself.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      r.err = SockErr::kResources;
      break;
    default:
      r.err = SockErr::kOther;
  }
  return r;
}

std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

std::string socketErrorText(int code) {
  std::string s = std::strerror(code);
  // "Connection refused" becomes "connection refused", to fit after a prefix.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool makeSocketPair(Socket out[2], int& code) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    code = errno;
    return false;
  }
  out[0] = fds[0];
  out[1] = fds[1];
  return true;
}

// Ends traffic but leaves the descriptor open for its owner to close. With writeOnly the peer sees
// end of stream while this side can still receive.
void shutdownSocket(Socket s, bool writeOnly) {
  if (s >= 0) ::shutdown(s, writeOnly ? SHUT_WR : SHUT_RDWR);
}

SockResult socketRecv(Socket s, char* buf, std::size_t n) {
  const ssize_t r = ::recv(s, buf, n, 0);
  // For a non-empty buffer on a stream, 0 bytes is a success that means the peer has finished
  // sending.
  if (r >= 0) return {static_cast<std::size_t>(r)};
  return failed(errno);
}

SockResult socketSend(Socket s, const char* buf, std::size_t n) {
  // MSG_NOSIGNAL turns a broken connection into EPIPE, hence kPipe, instead of a SIGPIPE. The
  // count may be less than n.
  const ssize_t r = ::send(s, buf, n, MSG_NOSIGNAL);
  if (r >= 0) return {static_cast<std::size_t>(r)};
  return failed(errno);
}

int socketPendingError(Socket s) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // Reading SO_ERROR also clears it, so a second call may return 0. If the query itself fails, its
  // own errno is returned.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  return soErr;
}

// Both descriptors refer to one socket: each needs its own close, but a shutdown through either
// affects both.
Socket duplicateSocket(Socket s, int& code) {
  const int d = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (d < 0) code = errno;
  return d < 0 ? kNoOsHandle : d;
}

std::uint32_t socketRoundTripMicros(Socket s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel may fill in less of the structure than was asked for, so the length must reach past
  // tcpi_rtt. 0 stands for unknown.
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt) {
    return 0;
  }
  return info.tcpi_rtt;
}

std::string socketPeerAddress(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddress(reinterpret_cast<const sockaddr*>(&ss));
}

// `out` needs room for 16 bytes with v6, otherwise 4, and receives them in network order. Host
// names are not looked up.
bool parseIpLiteral(const std::string& text, bool v6, std::uint8_t* out) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

std::string formatIpLiteral(bool v6, const std::uint8_t* bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, out, sizeof out) == nullptr) return "";
  return out;
}

// `ip` holds 16 or 4 bytes in network order. Port 0 lets the kernel choose, and `bound` then shows
// the real port. On failure `step` names the call that failed.
Socket listenTcp(bool v6, const std::uint8_t* ip, std::uint16_t port, std::string& bound, const char*& step,
                 int& code) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip, 16);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip, 4);
    len = sizeof *in;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const auto fail = [&](const char* what) {
    step = what;
    // Read before `fd` is destroyed on return, since closing it could change errno.
    code = errno;
    return kNoOsHandle;
  };
  if (!fd) return fail("socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 listener can use the same port.
  if (v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) return fail("getsockname");
  bound = formatAddress(reinterpret_cast<const sockaddr*>(&got));
  return fd.release();
}

Socket acceptTcp(Socket listener, std::string& peer, SockResult& res) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
  // for here.
  const int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) {
    res = failed(errno);
    return kNoOsHandle;
  }
  // Without TCP_NODELAY small writes could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peer = formatAddress(reinterpret_cast<const sockaddr*>(&ss));
  // Clears any error left in `res` by an earlier call.
  res = {};
  return c;
}

}  // namespace kv::platform
