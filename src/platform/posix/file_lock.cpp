// POSIX lock file: an open-file-description write lock (F_OFD_SETLK) on byte 0. Unlike classic
// fcntl locks it belongs to this open file, so a second open in the same process conflicts too,
// and closing an unrelated descriptor of the same file does not drop it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"

namespace kv::platform {

Result<FileLock> FileLock::acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return Error::withIdentity(held(), "lock " + path + ": " + std::strerror(err));
    return Error("lock " + path + ": " + std::strerror(err));
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace kv::platform
