// POSIX key files: lstat, then open with O_NOFOLLOW and fstat to prove the same regular file, then
// read at most one byte more than the size seen.
#include "platform/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fdwait.h"

namespace kv::platform {

std::optional<Secret> readIdentityFile(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (before.st_size < 1 || static_cast<std::size_t>(before.st_size) > kMaxIdentityFileSize) return std::nullopt;
  const auto size = static_cast<std::size_t>(before.st_size);

  // O_NONBLOCK: a FIFO swapped in after lstat must not hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return std::nullopt;
  }

  std::string buf(size + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (failed || got != size) {
    secureZero(buf.data(), buf.size());
    return std::nullopt;
  }
  buf.resize(size);  // shrinking keeps the buffer; take() zeroes it
  return Secret::take(buf);
}

Result<std::string> resolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    return Error("resolve " + path + ": " + std::strerror(err));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kv::platform
