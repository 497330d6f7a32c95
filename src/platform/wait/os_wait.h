// The OS side of the wakeable waits in util/fdwait.h and the done handle of a Context: wake-up
// events, closing a handle and waiting on a few handles at once. Depends on nothing else of the
// project, so the lowest modules can use it.
//
// POSIX: a handle is a file descriptor, an event is an eventfd, the wait is poll(). Windows: a
// handle is a SOCKET or a HANDLE (a value of either fits: the system keeps both below 2^32), an
// event is a UDP socket connected to itself (so a socket poll, libssh's too, can watch it), the
// wait is WaitForMultipleObjects with WSAEventSelect for sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::platform {

#if defined(_WIN32)
using OsHandle = std::intptr_t;
#else
using OsHandle = int;
#endif
inline constexpr OsHandle kNoOsHandle = -1;

#if defined(_WIN32)
// WSAStartup once for the process: 0, or the error it gave (then every later call gives it again).
// Here, at the bottom, so that the waits, the sockets and the front end share the one start-up.
int winsockReady();
#endif

// A new wake-up event, not signalled; kNoOsHandle when the system has none left.
OsHandle makeWakeEvent();
// Signals `ev` (any thread, any number of times); it stays signalled until drainWakeEvent.
void signalWakeEvent(OsHandle ev);
// Clears `ev` (only from the waiting thread, before acting on the wake-ups).
void drainWakeEvent(OsHandle ev);
void closeHandle(OsHandle h);

enum WaitFlags : unsigned {
  kWaitIn = 1,       // asked: readable; got: readable (or a signalled event/object)
  kWaitOut = 2,      // asked: writable; got: writable
  kWaitErr = 4,      // got: an error condition
  kWaitHup = 8,      // got: hang-up
  kWaitInvalid = 16  // got: not an open handle
};

struct WaitItem {
  OsHandle handle = kNoOsHandle;  // kNoOsHandle: ignored
  unsigned events = 0;          // kWaitIn and/or kWaitOut
  unsigned ready = 0;           // filled in by waitHandles
};

// Waits until one of `items` is ready or `timeoutMs` passes (negative: no limit), retrying
// interrupted waits. Returns the number of ready items (0 on timeout), or -1 with `error` set.
int waitHandles(WaitItem* items, std::size_t count, int timeoutMs, std::string& error);

}  // namespace kv::platform
