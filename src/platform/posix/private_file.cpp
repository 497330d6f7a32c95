// POSIX private files: openat(dir, name, O_CREAT|O_EXCL|O_NOFOLLOW, 0600) inside an open directory,
// then fstat proves a regular file owned by the effective user with no group or other bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/private_file.h"

namespace kv::platform {
namespace {

// Creates, reads, writes and removes owner-only files relative to an open directory descriptor, so
// a rename of the directory's path can't redirect the operation. File and Directory each own one
// descriptor, with kNoHandle marking that nothing is owned, and carry a path that serves messages
// and joining only. createPrivateFile checks the new file before handing it out as a File. A
// failed system call comes back as an Error built here from the operation, the path and errno.
Error fileError(const char* op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
  switch (err) {
    case EINVAL: return Error::withIdentity(fserr::invalidArgument(), std::move(text));
    case EACCES:
    case EPERM: return Error::withIdentity(fserr::permissionDenied(), std::move(text));
    case EEXIST: return Error::withIdentity(fserr::exists(), std::move(text));
    case ENOENT: return Error::withIdentity(fserr::notFound(), std::move(text));
    case ENOTDIR:
    case ELOOP: return Error::withIdentity(fserr::notDirectory(), std::move(text));
    default: return Error(std::move(text));
  }
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, so the name stays relative instead of becoming a path under the
  // root.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

int asFd(NativeHandle h) { return static_cast<int>(h); }

}  // namespace

File& File::operator=(File&& other) noexcept {
  // The guard matters: on self-assignment, close() would drop the very handle about to be copied.
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

Result<std::size_t> File::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(asFd(handle_), buf.data(), buf.size());
    // Zero is a success here: end of file, or an empty buf.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fileError("read", path_, errno);
  }
}

Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(asFd(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    // write may take only part of the data, so the loop goes on with the rest. After an error,
    // some of the data may already be in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(asFd(handle_)) != 0) return fileError("sync", path_, errno);
  return {};
}

Status File::close() {
  if (handle_ == kNoHandle) return {};
  const int fd = asFd(handle_);
  // Cleared before the system call, so a second close() returns success and can't hit a descriptor
  // number the system has since reused.
  handle_ = kNoHandle;
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(fd) != 0 && errno != EINTR) return fileError("close", path_, errno);
  return {};
}

// Hands ownership to the caller, who must now close the descriptor; a later close() on this object
// does nothing.
NativeHandle File::release() {
  const NativeHandle h = handle_;
  handle_ = kNoHandle;
  return h;
}

Result<Directory> Directory::open(const std::string& path) {
  // O_NOFOLLOW covers only the last component. A symlink there fails with ENOTDIR or ELOOP, and
  // fileError maps both to notDirectory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  return Directory(fd, path);
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::close(asFd(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != kNoHandle) ::close(asFd(handle_));
}

std::string Directory::join(std::string_view name) const { return joinPath(path_, name); }

Status Directory::restrictToOwner() {
  if (::fchmod(asFd(handle_), 0700) != 0) return fileError("chmod", path_, errno);
  return {};
}

Status makeDirectories(const std::string& path) {
  // Each prefix ending before a '/' and the whole path, shortest first.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    // Skips the empty component after a doubled or trailing slash. "/a//b" makes "/a" at pos 2,
    // skips pos 3, and makes "/a//b" at pos 5.
    if (path[pos - 1] == '/') continue;
    const std::string prefix = path.substr(0, pos);
    // EEXIST is expected for the leading parts. A directory that already exists keeps its mode;
    // 0700 applies only to new ones.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fileError("mkdir", prefix, errno);
  }
  return {};
}

Result<File> createPrivateFile(NativeHandle dir, std::string_view dirPath, std::string_view name) {
  const std::string nameZ(name);
  const std::string path = joinPath(dirPath, name);
  // O_EXCL makes the call fail if the name exists, so an older file is never opened or truncated.
  // The umask can only take bits away from 0600.
  const int fd = ::openat(asFd(dir), nameZ.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", path, errno);
  File file(fd, path);
  if (!isPrivateFile(fd)) {
    (void)file.close();
    ::unlinkat(asFd(dir), nameZ.c_str(), 0);
    return fileError("open", path, EACCES);
  }
  return file;
}

bool isPrivateFile(NativeHandle file) {
  struct stat st {};
  if (::fstat(asFd(file), &st) != 0) return false;
  // The mask 077 covers group and other: 0600 leaves 0 and passes, 0640 leaves 040 and fails.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Status removeFileAt(NativeHandle dir, std::string_view dirPath, std::string_view name) {
  if (::unlinkat(asFd(dir), std::string(name).c_str(), 0) != 0) {
    return fileError("remove", joinPath(dirPath, name), errno);
  }
  return {};
}

Status restrictFileAt(NativeHandle dir, std::string_view dirPath, std::string_view name) {
  // O_NONBLOCK keeps a FIFO of that name from blocking the open. The mode is then set through the
  // descriptor, so it reaches the file that was opened even if the name is replaced meanwhile.
  const int fd = ::openat(asFd(dir), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileError("chmod", joinPath(dirPath, name), errno);
  const int rc = ::fchmod(fd, 0600);
  // Saved now because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fileError("chmod", joinPath(dirPath, name), err);
  return {};
}

}  // namespace kv::platform
