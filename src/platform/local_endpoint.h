// The private local endpoint of the per-user background process that owns the core and serves the
// terminal front end's commands: a Unix socket in a 0700 directory (POSIX), a named pipe with an
// owner-only DACL (Windows). Either way only the same user may connect, and each side checks the
// other's identity itself rather than trusting the file system alone.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace kv::platform {

// Nobody serves the endpoint: no socket, or a stale one left by a process that ended.
const Error& kNoServer();
// The peer of a connection runs as another user.
const Error& kForeignPeer();

struct LocalEndpoint {
  std::string dir;   // the private runtime directory (POSIX); empty on Windows
  std::string path;  // the socket's path or the pipe's name
  std::string lock;  // the lock file that orders starting and retiring the server
};

// A name for the data directory that is stable, short and safe in a file or pipe name: 16
// lower-case hexadecimal digits (64-bit FNV-1a of the text).
std::string endpointKey(const std::string& dataDir);

// The endpoint of the server that owns the core of `dataDir` (an absolute path). POSIX: in
// $XDG_RUNTIME_DIR/kestrelvane when that is set and absolute, else in DATADIR/run; the directory is
// made 0700 and must belong to this user with no access for others.
Result<LocalEndpoint> localEndpoint(const std::string& dataDir);

// Windows rules, pure so they are tested everywhere: the pipe's name for a user (its SID text) and
// a key, and the security descriptor (SDDL) that grants that user alone full access.
std::string pipeName(const std::string& userSid, const std::string& key);
std::string ownerOnlySddl(const std::string& userSid);

// Waits for the endpoint's lock (held only briefly: while a command connects or starts the
// server, and while an idle server retires). Released on destruction.
class StartLock {
 public:
  static Result<StartLock> acquire(const LocalEndpoint& ep);
  StartLock() = default;
  StartLock(StartLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  StartLock& operator=(StartLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = o.handle_;
      o.handle_ = -1;
    }
    return *this;
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  ~StartLock() { release(); }
  void release();
  // Releases the lock and removes its file (POSIX; the file stays on Windows): the server does it
  // last, once its core has ended.
  void retire(const LocalEndpoint& ep);

 private:
  explicit StartLock(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = -1;
};

// Connection handles are descriptors on POSIX and HANDLEs on Windows.
using LocalHandle = std::intptr_t;

// Listens on the endpoint, replacing a stale socket (the caller holds the StartLock and found
// nobody serving). The handle waits for connections.
Result<LocalHandle> listenLocal(const LocalEndpoint& ep);
// Accepts one connection; a peer of another user is refused (kForeignPeer, the connection already
// closed). Also reports the peer's process id. POSIX: the listener is non-blocking and stays; an
// error when nobody waits. Windows: waits for a client on the listening pipe instance, which becomes
// the connection, and `listener` is replaced by a fresh instance for the next client.
Result<LocalHandle> acceptLocal(const LocalEndpoint& ep, LocalHandle& listener, std::int64_t* peerPid);
// Connects to the server: kNoServer when nobody serves; kForeignPeer when the server runs as
// another user (the connection is closed again).
Result<LocalHandle> connectLocal(const LocalEndpoint& ep);
// Removes the endpoint's name (the server does it as it retires).
void removeLocal(const LocalEndpoint& ep);
void closeLocal(LocalHandle h);

}  // namespace kv::platform
