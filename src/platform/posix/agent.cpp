// POSIX agent socket: our own non-blocking AF_UNIX connect to SSH_AUTH_SOCK, bounded by the
// context, then SO_PEERCRED must show the agent running as our effective user.
#include "platform/agent.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fdwait.h"

namespace kv::platform {
namespace {

// A listener whose backlog is full answers EAGAIN; we retry that long at most.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Pause between attempts while the backlog stays full; about 1500 of them fit into kConnectLimit.
constexpr int kRetryMs = 20;

// These four codes mean that no agent listens at `path`, so they carry the notFound identity and
// callers can tell them from other failures, such as EACCES, which get only text.
Error connectError(const std::string& path, int err) {
  std::string text = "connect " + path + ": " + std::strerror(err);
  if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK || err == ENOTDIR) {
    return Error::withIdentity(agenterr::notFound(), std::move(text));
  }
  return Error(std::move(text));
}

}  // namespace

std::string agentSocket() {
  const char* v = std::getenv("SSH_AUTH_SOCK");
  return v != nullptr ? std::string(v) : std::string();
}

// On success the caller owns the returned descriptor, which is in blocking mode; on every error
// return UniqueFd closes the socket.
Result<NativeHandle> dialAgent(Context& ctx, const std::string& path) {
  if (auto err = ctx.err()) return *err;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminator, which the copy below takes from the zeroed
  // `addr`: with Linux's 108-byte sun_path, 107 bytes fit and 108 do not. An embedded NUL would
  // cut the path short or, in first place, select the abstract namespace.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Error::withIdentity(agenterr::notFound(), "agent socket path unusable");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error(std::string("socket: ") + std::strerror(errno));

  const auto giveUp = Clock::now() + kConnectLimit;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < giveUp) {
      // With no descriptor to watch, this wait is just the pause before the next attempt, and the
      // context is checked again after it.
      auto r = waitFd(-1, false, nullptr, &ctx, kRetryMs);
      if (!r.ok()) return r.error();
      if (auto cerr = ctx.err()) return *cerr;
      continue;
    }
    if (err == EINPROGRESS) {
      auto r = waitFd(fd.get(), true, nullptr, &ctx, -1);
      if (!r.ok()) return r.error();
      if (auto cerr = ctx.err()) return *cerr;
      // Becoming writable only says that the attempt has ended; SO_ERROR holds how it ended.
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return connectError(path, errno);
      if (soErr != 0) return connectError(path, soErr);
      break;
    }
    return connectError(path, err);
  }

  ucred cred{};
  socklen_t len = sizeof(cred);
  // Runs before any byte is exchanged. Credentials that cannot be read count as a refusal, just
  // like a foreign uid.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
      cred.uid != ::geteuid()) {
    return agenterr::refused();
  }
  // The SSH library does blocking agent I/O on the descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error(std::string("agent socket: ") + std::strerror(errno));
  }
  // release() passes ownership on; without it UniqueFd would close the descriptor at return.
  return static_cast<NativeHandle>(fd.release());
}

}  // namespace kv::platform
