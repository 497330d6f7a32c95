// POSIX local files for transfers: lstat/fstat, open with O_NONBLOCK, lseek, rename (also without
// replacing), link, unlink.
#include "platform/local_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/local_stat.h"

namespace kv::platform {
using posix::infoOf;
using posix::localError;

// A symbolic link is described itself, not its target.
Result<FileInfo> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return localError("lstat", path, errno);
  return infoOf(st);
}

Result<File> openForReading(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is not checked here, and links are followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return localError("open", path, errno);
  return File(fd, path);
}

// Describes the file that was opened, even if its name has since moved to another.
Result<FileInfo> statFile(const File& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.handle()), &st) != 0) return localError("stat", file.path(), errno);
  return infoOf(st);
}

Status seekFile(File& file, std::uint64_t offset) {
  // An offset too large for off_t turns negative and is refused by lseek; one past the end of a
  // regular file is accepted.
  if (::lseek(static_cast<int>(file.handle()), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return localError("seek", file.path(), errno);
  }
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return localError("rename", to, errno);
  return {};
}

Status hardLink(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0) return localError("link", newPath, errno);
  return {};
}

// True means the file was moved. False means it was only linked, so `from` still exists beside
// `to` and removing it is left to the caller.
Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // File systems without the flag (and kernels without the call) refuse it as such; they may still
  // have hard links.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return localError("rename", to, errno);
  // link() fails when the new name exists, so the fallback does not replace anything either.
  KV_TRY(hardLink(from, to));
  return false;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return localError("remove", path, errno);
  return {};
}

Result<File> openForReadingAt(const Directory& dir, std::string_view name) {
  const std::string n(name);
  // Unlike openForReading, this refuses a symbolic link at `name`.
  const int fd = ::openat(static_cast<int>(dir.handle()), n.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return localError("open", dir.join(name), errno);
  return File(fd, dir.join(name));
}

}  // namespace kv::platform
