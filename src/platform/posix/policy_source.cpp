// POSIX policy source: the root-owned file kPolicyPath stands in for the machine-wide registry
// value. Only root may be able to change it, or any user could lift the administrator's blocks.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/policy_source.h"

namespace kv::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

RawPolicy ReadPolicyFile(const std::string& path) {
  // O_NOFOLLOW refuses a symlink in the last component (ELOOP); O_NONBLOCK keeps a FIFO planted
  // there from blocking the open, fstat below then refuses it as not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return errno == ENOENT ? RawPolicy::absent() : RawPolicy::unreadable();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return RawPolicy::unreadable();
  if (!S_ISREG(st.st_mode)) return RawPolicy::unreadable();
  if (st.st_uid != 0) return RawPolicy::unreadable();
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return RawPolicy::unreadable();
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kPolicyFileMaxBytes) {
    return RawPolicy::unreadable();
  }

  // Read one byte past the limit so a file that grew after fstat is caught too.
  std::string doc(kPolicyFileMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < doc.size()) {
    const ssize_t n = ::read(fd.get(), doc.data() + got, doc.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RawPolicy::unreadable();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kPolicyFileMaxBytes) return RawPolicy::unreadable();
  doc.resize(got);
  return RawPolicy::text(std::move(doc));
}

RawPolicy ReadPolicySource() { return ReadPolicyFile(kPolicyPath); }

}  // namespace kv::platform
