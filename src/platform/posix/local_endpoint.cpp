// POSIX local endpoint: a Unix stream socket in a private directory, both peers checked with
// SO_PEERCRED, and a flock()ed lock file beside it.
#include "platform/local_endpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::platform {
namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Makes `dir` if missing and checks it is this user's own, private directory (not a link).
Status privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("criar " + dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError("verificar " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error("diretório de execução inseguro: " + dir);
  }
  return okStatus();
}

bool peerIsUs(int fd, std::int64_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (pid != nullptr) *pid = cred.pid;
  return cred.uid == ::geteuid();
}

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return Error("caminho do soquete longo demais: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace

Result<LocalEndpoint> localEndpoint(const std::string& dataDir) {
  LocalEndpoint ep;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    ep.dir = std::string(xdg) + "/kestrelvane";
  } else {
    // The core makes the data directory on its first start; the server needs it before that.
    if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("criar " + dataDir);
    ep.dir = dataDir + "/run";
  }
  KV_TRY(privateDir(ep.dir));
  const std::string key = endpointKey(dataDir);
  ep.path = ep.dir + "/mux-" + key + ".sock";
  ep.lock = ep.dir + "/mux-" + key + ".lock";
  KV_TRY(address(ep.path));
  return ep;
}

Result<StartLock> StartLock::acquire(const LocalEndpoint& ep) {
  // The retiring server removes the file while it holds it: whoever was waiting on that file then
  // holds a lock nobody else can see, and tries again on the name's current file.
  for (;;) {
    const int fd = ::open(ep.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("abrir " + ep.lock);
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      Error e = sysError("travar " + ep.lock);
      ::close(fd);
      return e;
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(ep.lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return StartLock(fd);
    }
    ::close(fd);
  }
}

void StartLock::retire(const LocalEndpoint& ep) {
  if (handle_ != -1) ::unlink(ep.lock.c_str());
  release();
}

void StartLock::release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<LocalHandle> listenLocal(const LocalEndpoint& ep) {
  auto addr = address(ep.path);
  if (!addr) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("criar o soquete");
  // Only a stale socket can be in the way here (the caller holds the lock and nobody answered).
  struct stat st {};
  if (::lstat(ep.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(ep.path.c_str());
  // The directory is private already; the mode is a second fence.
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (b != 0 || ::listen(fd, 64) != 0) {
    Error e = sysError("escutar em " + ep.path);
    ::close(fd);
    return e;
  }
  return LocalHandle{fd};
}

Result<LocalHandle> acceptLocal(const LocalEndpoint&, LocalHandle& listener, std::int64_t* peerPid) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return sysError("aceitar conexão");
  if (!peerIsUs(fd, peerPid)) {
    ::close(fd);
    return kForeignPeer();
  }
  return LocalHandle{fd};
}

Result<LocalHandle> connectLocal(const LocalEndpoint& ep) {
  auto addr = address(ep.path);
  if (!addr) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("criar o soquete");
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return kNoServer();
    errno = err;
    return sysError("conectar a " + ep.path);
  }
  if (!peerIsUs(fd, nullptr)) {
    ::close(fd);
    return kForeignPeer();
  }
  return LocalHandle{fd};
}

void removeLocal(const LocalEndpoint& ep) { ::unlink(ep.path.c_str()); }

void closeLocal(LocalHandle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

}  // namespace kv::platform
