// POSIX trust file: lstat to examine, O_NOFOLLOW on every open so a link planted at the name is
// refused rather than followed, fstat on the open descriptor to prove a regular file, fsync before
// an append counts as done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/known_hosts_file.h"

namespace kv::platform {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::system_category().message(err));
}

Error notRegular(const std::string& path) {
  return Error::withIdentity(notRegularFile(), path + ": not a regular file");
}

// Owns one descriptor; close errors are reported only through closeChecked().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Linux releases the descriptor even when close fails, so it is never retried.
  int closeChecked() {
    const int fd = fd_;
    fd_ = -1;
    return (::close(fd) == 0 || errno == EINTR) ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens `path` without following a link and proves the result is a regular file.
Result<int> openRegular(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return notRegular(path);
    return osError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return osError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(path);
  }
  return fd;
}

}  // namespace

Status preparePrivateRegularFile(const std::string& path) {
  // Two rounds: a file created by someone else between lstat and the exclusive create is examined again.
  for (int round = 0;; ++round) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return osError("stat", path, errno);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST && round == 0) continue;
        return osError("create", path, errno);
      }
      Fd file(fd);
      if (const int err = file.closeChecked(); err != 0) return osError("close", path, err);
      return {};
    }
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    auto fd = openRegular(path, O_RDONLY);
    if (!fd.ok()) {
      // A file its owner cannot read can still be restricted by name (never through a link).
      if (fd.error().is(notRegularFile())) return fd.error();
      if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0) return {};
      return fd.error();
    }
    Fd file(*fd);
    if (::fchmod(file.get(), 0600) != 0) return osError("chmod", path, errno);
    if (const int err = file.closeChecked(); err != 0) return osError("close", path, err);
    return {};
  }
}

Result<std::string> readRegularFile(const std::string& path) {
  auto fd = openRegular(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  Fd file(*fd);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (const int err = file.closeChecked(); err != 0) return osError("close", path, err);
  return out;
}

Status appendAndSync(const std::string& path, std::string_view data) {
  auto fd = openRegular(path, O_WRONLY | O_APPEND);
  if (!fd.ok()) return fd.error();
  Fd file(*fd);
  while (!data.empty()) {
    const ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.get()) != 0) return osError("sync", path, errno);
  if (const int err = file.closeChecked(); err != 0) return osError("close", path, err);
  return {};
}

}  // namespace kv::platform
