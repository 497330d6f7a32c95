// POSIX work through an open directory: fstat/fstatat/linkat on its descriptor, and
// nameless private files by O_TMPFILE (linked later through /proc/self/fd), else a private file
// unlinked right after its creation.
#include "platform/directory_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/local_stat.h"

namespace kv::platform {
using posix::infoOf;
using posix::localError;

namespace {

int fdOf(const Directory& dir) { return static_cast<int>(dir.handle()); }
int fdOf(const File& file) { return static_cast<int>(file.handle()); }

std::string procPath(const File& file) { return "/proc/self/fd/" + std::to_string(fdOf(file)); }

// An O_TMPFILE file inside `dir`, proven private. `linkable`: without O_EXCL, so that it can be
// given a name later.
Result<File> openTmpFile(const Directory& dir, bool linkable) {
  const int flags = O_TMPFILE | O_RDWR | O_CLOEXEC | (linkable ? 0 : O_EXCL);
  const int fd = ::openat(fdOf(dir), ".", flags, 0600);
  const std::string path = dir.join("(nameless)");
  if (fd < 0) return localError("open", path, errno);
  File file(fd, path);
  if (!isPrivateFile(fd)) return localError("open", path, EACCES);
  return file;
}

}  // namespace

Result<FileInfo> statDirectory(const Directory& dir) {
  struct stat st {};
  if (::fstat(fdOf(dir), &st) != 0) return localError("stat", dir.path(), errno);
  return infoOf(st);
}

Result<FileInfo> lstatAt(const Directory& dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(fdOf(dir), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return localError("lstat", dir.join(name), errno);
  }
  return infoOf(st);
}

Status hardLinkAt(const Directory& dir, std::string_view existing, std::string_view newName) {
  if (::linkat(fdOf(dir), std::string(existing).c_str(), fdOf(dir), std::string(newName).c_str(), 0) != 0) {
    return localError("link", dir.join(newName), errno);
  }
  return {};
}

Result<File> createNamelessFile(const Directory& dir, std::string_view name) {
  auto file = openTmpFile(dir, false);
  if (file) return file;
  return createUnlinkedFile(dir, name);
}

Result<File> createUnlinkedFile(const Directory& dir, std::string_view name) {
  auto file = createPrivateFile(dir.handle(), dir.path(), name);
  if (!file) return file.error();
  if (auto removed = removeFileAt(dir.handle(), dir.path(), name); !removed) {
    (void)file->close();
    (void)removeFileAt(dir.handle(), dir.path(), name);
    return removed.error();
  }
  return file;
}

Result<File> createLinkableFile(const Directory& dir) {
  auto file = openTmpFile(dir, true);
  if (!file) return Error::withIdentity(fserr::invalidArgument(), file.error().text());
  // Linking goes through /proc: without it the file could never be named.
  struct stat viaProc {};
  struct stat direct {};
  if (::stat(procPath(*file).c_str(), &viaProc) != 0 || ::fstat(fdOf(*file), &direct) != 0 ||
      viaProc.st_dev != direct.st_dev || viaProc.st_ino != direct.st_ino) {
    return localError("open", file->path(), EINVAL);
  }
  return file;
}

Status linkNamelessFile(const File& file, const Directory& dir, std::string_view name) {
  if (::linkat(AT_FDCWD, procPath(file).c_str(), fdOf(dir), std::string(name).c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return localError("link", dir.join(name), errno);
  }
  return {};
}

}  // namespace kv::platform
