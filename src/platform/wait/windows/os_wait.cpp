// A wake-up event is a UDP socket connected to itself: a datagram sent to it keeps it readable
// until drained, and being a socket it also serves the socket polls of libraries (libssh's
// ssh_event takes sockets only). Other handles are waited on as kernel objects. A wait first asks every handle for its state
// (WSAPoll for sockets, a zero wait for objects); only when none is ready does it block in
// WaitForMultipleObjects, with each socket tied to a fresh event by WSAEventSelect, then asks
// again. WSAEventSelect signals at once for a condition that already holds, so nothing that
// happens between the two steps is missed. It leaves a socket non-blocking, which is how the
// transports use theirs anyway.
#include "platform/wait/os_wait.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <vector>

namespace kv::platform {

namespace {

HANDLE asHandle(OsHandle v) { return reinterpret_cast<HANDLE>(v); }
SOCKET asSocket(OsHandle v) { return static_cast<SOCKET>(v); }

bool isSocket(OsHandle v) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(asSocket(v), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// The present state of every item; the number of ready ones.
int probe(WaitItem* items, std::size_t count, const std::vector<bool>& sockets) {
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    WaitItem& it = items[i];
    it.ready = 0;
    if (it.handle == kNoOsHandle) continue;
    if (sockets[i]) {
      WSAPOLLFD p{};
      p.fd = asSocket(it.handle);
      p.events = static_cast<SHORT>(((it.events & kWaitIn) ? POLLRDNORM : 0) | ((it.events & kWaitOut) ? POLLWRNORM : 0));
      if (::WSAPoll(&p, 1, 0) < 0) {
        it.ready = kWaitInvalid;
      } else {
        const SHORT r = p.revents;
        it.ready = ((r & POLLRDNORM) ? kWaitIn : 0u) | ((r & POLLWRNORM) ? kWaitOut : 0u) |
                   ((r & POLLERR) ? kWaitErr : 0u) | ((r & POLLHUP) ? kWaitHup : 0u) |
                   ((r & POLLNVAL) ? kWaitInvalid : 0u);
      }
    } else {
      const DWORD w = ::WaitForSingleObject(asHandle(it.handle), 0);
      if (w == WAIT_OBJECT_0) it.ready = kWaitIn;
      if (w == WAIT_FAILED) it.ready = kWaitInvalid;
    }
    if (it.ready != 0) ++ready;
  }
  return ready;
}

}  // namespace

int winsockReady() {
  struct Init {
    Init() {
      WSADATA data;
      rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    int rc = 0;
  };
  static const Init init;
  return init.rc;
}

OsHandle makeWakeEvent() {
  if (winsockReady() != 0) return kNoOsHandle;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoOsHandle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return kNoOsHandle;
  }
  return static_cast<OsHandle>(s);
}

void signalWakeEvent(OsHandle ev) {
  if (ev == kNoOsHandle) return;
  const char one = 1;
  ::send(asSocket(ev), &one, 1, 0);  // a full queue means it is readable already
}

void drainWakeEvent(OsHandle ev) {
  if (ev == kNoOsHandle) return;
  char buf[64];
  while (::recv(asSocket(ev), buf, sizeof buf, 0) > 0) {
  }
}

void closeHandle(OsHandle h) {
  if (h == kNoOsHandle) return;
  if (isSocket(h)) {
    ::closesocket(asSocket(h));
  } else {
    ::CloseHandle(asHandle(h));
  }
}

int waitHandles(WaitItem* items, std::size_t count, int timeoutMs, std::string& error) {
  if (count + 1 > MAXIMUM_WAIT_OBJECTS) {
    error = "wait: too many handles";
    return -1;
  }
  std::vector<bool> sockets(count);
  for (std::size_t i = 0; i < count; ++i) sockets[i] = items[i].handle != kNoOsHandle && isSocket(items[i].handle);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const int ready = probe(items, count, sockets);
    if (ready > 0) return ready;
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      wait = static_cast<DWORD>(left);
    }
    std::vector<HANDLE> objects;
    std::vector<std::size_t> armed;  // socket items tied to an event of their own
    std::vector<WSAEVENT> events;    // their events, in the same order
    bool failed = false;
    for (std::size_t i = 0; i < count && !failed; ++i) {
      const WaitItem& it = items[i];
      if (it.handle == kNoOsHandle) continue;
      if (!sockets[i]) {
        objects.push_back(asHandle(it.handle));
        continue;
      }
      WSAEVENT ev = ::WSACreateEvent();
      if (ev == WSA_INVALID_EVENT) {
        failed = true;
        break;
      }
      const long mask = ((it.events & kWaitIn) ? (FD_READ | FD_ACCEPT) : 0) |
                        ((it.events & kWaitOut) ? (FD_WRITE | FD_CONNECT) : 0) | FD_CLOSE;
      if (::WSAEventSelect(asSocket(it.handle), ev, mask) != 0) failed = true;
      objects.push_back(ev);
      armed.push_back(i);
      events.push_back(ev);
    }
    DWORD w = WAIT_TIMEOUT;
    unsigned long code = failed ? static_cast<unsigned long>(::WSAGetLastError()) : 0;
    if (!failed && !objects.empty()) {
      w = ::WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(), FALSE, wait);
      if (w == WAIT_FAILED) code = ::GetLastError();
    } else if (!failed) {
      ::Sleep(wait);  // nothing to wait on: only the timeout can end it
    }
    for (std::size_t k = 0; k < armed.size(); ++k) {
      ::WSAEventSelect(asSocket(items[armed[k]].handle), nullptr, 0);
      ::WSACloseEvent(events[k]);
    }
    if (failed || w == WAIT_FAILED) {
      error = "wait: error " + std::to_string(code);
      return -1;
    }
  }
}

}  // namespace kv::platform
