// Winsock sockets of the SSH transport. Windows has no socketpair: a pair is two ends of a loopback
// TCP connection made through a listener that exists only for that one connect.
// SIO_TCP_INFO is declared for Windows 10 1703 and later; the core needs 1809 anyway.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "platform/socket_ops.h"
#include "platform/windows/winsock_init.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

namespace kv::platform {

const short kSockPollIn = POLLRDNORM;
const short kSockPollOut = POLLWRNORM;
// WSAPoll reports these two in revents by itself and rejects them as requested events.
const short kSockPollHup = POLLHUP;
const short kSockPollErr = POLLERR;

namespace {

SOCKET asSocket(Socket s) { return static_cast<SOCKET>(s); }
// Translates Winsock's invalid value, so callers have a single "no socket" value to test for.
Socket fromSocket(SOCKET s) { return s == INVALID_SOCKET ? kNoOsHandle : static_cast<Socket>(s); }

// Sorts a Winsock code into the portable classes and keeps the raw code beside it for messages.
// Callers pass WSAGetLastError() straight after the failing call, before another call can change
// it.
SockResult failed(int code) {
  SockResult r;
  r.code = code;
  switch (code) {
    case WSAEWOULDBLOCK:
      r.err = SockErr::kWouldBlock;
      break;
    case WSAEINTR:
      r.err = SockErr::kInterrupted;
      break;
    case WSAECONNRESET:
    case WSAENETRESET:
      r.err = SockErr::kReset;
      break;
    case WSAESHUTDOWN:
      r.err = SockErr::kShutdown;
      break;
    case WSAECONNABORTED:
      r.err = SockErr::kAborted;
      break;
    case WSAEMFILE:
    case WSAENOBUFS:
      r.err = SockErr::kResources;
      break;
    default:
      r.err = SockErr::kOther;
  }
  return r;
}

// Non-blocking and not inherited by child processes.
bool prepare(SOCKET s) {
  // The inheritance flag is cleared here even though newSocket() already asks for that, because
  // accepted sockets do not come from newSocket().
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 &&
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) != 0;
}

// The socket is still blocking until prepare() is called, and makeSocketPair() depends on that for
// its connect.
SOCKET newSocket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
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

// Returns a non-empty text: if the system has no message, or nothing is left after trimming, code
// 10054 becomes "error 10054". socketErrorText() reads the first character on the strength of
// this.
std::string winsockErrorText(int code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  }
  // FormatMessageW allocated this buffer itself, and LocalFree is the matching release.
  if (buf != nullptr) ::LocalFree(buf);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

std::string socketErrorText(int code) {
  std::string out = winsockErrorText(code);
  // Lowers an ASCII capital so the text can follow a prefix: 'N' is 78, and 78 - 65 + 97 = 110,
  // which is 'n'. The first byte of a non-ASCII letter is outside the range and stays as it is.
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Fills `out` on success alone; on failure the sockets made so far are closed and `code` holds the
// reason.
bool makeSocketPair(Socket out[2], int& code) {
  if (const int rc = winsockReady(); rc != 0) {
    code = rc;
    return false;
  }
  SOCKET listener = newSocket(AF_INET);
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  const auto fail = [&] {
    // Read before the loop, since closesocket may replace the last error.
    code = ::WSAGetLastError();
    for (SOCKET s : {listener, a, b}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
    return false;
  };
  if (listener == INVALID_SOCKET) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // Only this process's connect may take the port: exclusive use, and accept checks the peer.
  const BOOL yes = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  // The port in addr is 0, so the system picks a free one, and getsockname writes it back into
  // addr for the connect below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0) {
    return fail();
  }
  a = newSocket(AF_INET);
  // One thread can do both ends: the system completes the connect against the listener's backlog,
  // before accept has been called.
  if (a == INVALID_SOCKET || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  sockaddr_in local{}, peer{};
  int localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(a, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return fail();
  b = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  if (b == INVALID_SOCKET) return fail();
  if (peer.sin_port != local.sin_port || peer.sin_addr.s_addr != local.sin_addr.s_addr) {
    ::WSASetLastError(WSAECONNREFUSED);  // someone else's connect won the race for the port
    return fail();
  }
  const BOOL noDelay = TRUE;
  // Non-blocking mode comes last because the connect and accept above had to block. TCP_NODELAY
  // stops small writes from being held back to be merged; its result is ignored, as the pair works
  // without it.
  for (SOCKET s : {a, b}) {
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (!prepare(s)) return fail();
  }
  ::closesocket(listener);
  out[0] = fromSocket(a);
  out[1] = fromSocket(b);
  return true;
}

// With writeOnly the peer sees end of input while its remaining data can still be received. The
// socket stays open and must still be closed.
void shutdownSocket(Socket s, bool writeOnly) {
  if (s != kNoOsHandle) ::shutdown(asSocket(s), writeOnly ? SD_SEND : SD_BOTH);
}

SockResult socketRecv(Socket s, char* buf, std::size_t n) {
  // recv takes an int, so the size is capped at 1 << 30: 3 GiB cast directly would turn negative.
  // For a non-empty buffer, a result of 0 is the peer's orderly close and counts as success.
  const int r = ::recv(asSocket(s), buf, static_cast<int>(std::min<std::size_t>(n, 1u << 30)), 0);
  if (r >= 0) return {static_cast<std::size_t>(r)};
  return failed(::WSAGetLastError());
}

SockResult socketSend(Socket s, const char* buf, std::size_t n) {
  // Fewer bytes than asked for may be taken, through the cap or a full send buffer, so the caller
  // has to continue from the returned count.
  const int r = ::send(asSocket(s), buf, static_cast<int>(std::min<std::size_t>(n, 1u << 30)), 0);
  if (r >= 0) return {static_cast<std::size_t>(r)};
  return failed(::WSAGetLastError());
}

// Returns 0 when nothing is pending. If the query itself fails, its own error is returned, so a
// non-zero result does not tell the two apart.
int socketPendingError(Socket s) {
  int soErr = 0;
  int len = sizeof soErr;
  if (::getsockopt(asSocket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) {
    soErr = ::WSAGetLastError();
  }
  return soErr;
}

// Makes a second descriptor by exporting the socket to this same process and opening it again.
// Both name one underlying socket: a shutdown through either affects both, while closing one
// leaves the other open. `code` is written on failure alone.
Socket duplicateSocket(Socket s, int& code) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(asSocket(s), ::GetCurrentProcessId(), &info) != 0) {
    code = ::WSAGetLastError();
    return kNoOsHandle;
  }
  SOCKET d = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (d == INVALID_SOCKET) code = ::WSAGetLastError();
  return fromSocket(d);
}

// Returns 0 for "no usable measurement", whether the peer is loopback or a query failed.
std::uint32_t socketRoundTripMicros(Socket s) {
  // Socket pairs are loopback connections here: a loopback peer may be the far end of a pair
  // carrying an inner hop, whose round trip says nothing of the path beyond.
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(asSocket(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) return 0;
  } else if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Any IPv4-mapped peer is left out here, not just mapped loopback addresses.
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return 0;
  }
  // Version 0 asks for the TCP_INFO_v0 layout, so it has to match the type of `info`.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(asSocket(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return 0;
  }
  return static_cast<std::uint32_t>(info.RttUs);
}

std::string socketPeerAddress(Socket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(asSocket(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddress(reinterpret_cast<const sockaddr*>(&ss));
}

// inet_pton returns 1 just for a valid address; 0 and -1 both count as failure. `out` needs room
// for 16 bytes with v6 and 4 without, and receives them in network byte order.
bool parseIpLiteral(const std::string& text, bool v6, std::uint8_t* out) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

std::string formatIpLiteral(bool v6, const std::uint8_t* bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, out, sizeof out) == nullptr) return "";
  return out;
}

// `ip` points to 16 or 4 bytes in network byte order, `port` is in host order. On failure `step`
// names the stage that failed and `code` its error, and `bound` is not touched.
Socket listenTcp(bool v6, const std::uint8_t* ip, std::uint16_t port, std::string& bound, const char*& step,
                 int& code) {
  if (const int rc = winsockReady(); rc != 0) {
    step = "WSAStartup";
    code = rc;
    return kNoOsHandle;
  }
  sockaddr_storage ss{};
  int len = 0;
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
  // Owns the socket through the early returns until release() hands it to the caller. fail() reads
  // the error while fd is still alive, so the clean-up cannot overwrite it.
  UniqueFd fd(fromSocket(newSocket(ss.ss_family)));
  const auto fail = [&](const char* what) {
    step = what;
    code = ::WSAGetLastError();
    return kNoOsHandle;
  };
  if (!fd) return fail("socket");
  // Windows' SO_REUSEADDR would let another process bind the same port; exclusive use is the
  // default behaviour POSIX listeners get.
  const BOOL one = TRUE;
  ::setsockopt(asSocket(fd.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (v6) ::setsockopt(asSocket(fd.get()), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  if (!prepare(asSocket(fd.get()))) return fail("socket");
  if (::bind(asSocket(fd.get()), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(asSocket(fd.get()), SOMAXCONN) != 0) return fail("listen");
  // Asks for the address actually bound: with port 0 the system has chosen one, and `bound` is how
  // the caller learns it.
  sockaddr_storage got{};
  int gotLen = sizeof got;
  if (::getsockname(asSocket(fd.get()), reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) return fail("getsockname");
  bound = formatAddress(reinterpret_cast<const sockaddr*>(&got));
  return fd.release();
}

// Listeners from listenTcp() are non-blocking, so with no connection waiting this returns at once
// with kWouldBlock in `res`. `peer` is set on success alone.
Socket acceptTcp(Socket listener, std::string& peer, SockResult& res) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET c = ::accept(asSocket(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) {
    res = failed(::WSAGetLastError());
    return kNoOsHandle;
  }
  if (!prepare(c)) {
    // Recorded before closesocket, which may change the last error.
    res = failed(::WSAGetLastError());
    ::closesocket(c);
    return kNoOsHandle;
  }
  const BOOL one = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  peer = formatAddress(reinterpret_cast<const sockaddr*>(&ss));
  // Clears what an earlier failed call may have left in the caller's result.
  res = {};
  return fromSocket(c);
}

}  // namespace kv::platform
