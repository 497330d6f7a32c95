// What the POSIX local-file calls share: an errno turned into an Error with its fserr identity,
// and a stat record turned into a FileInfo.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/local_file.h"

namespace kv::platform::posix {

// Converts what POSIX file calls report into the platform's own types: an errno becomes an Error
// reading "op path: reason", a stat record becomes a FileInfo. The two functions share no state.
// The caller passes errno in as err, so it must be read before another call changes it. A code the
// switch doesn't list still gives the text, but no identity to test for.
inline Error localError(const char* op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
  switch (err) {
    case EINVAL:
      return Error::withIdentity(fserr::invalidArgument(), std::move(text));
    case EACCES:
    case EPERM:
      return Error::withIdentity(fserr::permissionDenied(), std::move(text));
    case EEXIST:
      return Error::withIdentity(fserr::exists(), std::move(text));
    case ENOENT:
      return Error::withIdentity(fserr::notFound(), std::move(text));
    case ENOTDIR:
      return Error::withIdentity(fserr::notDirectory(), std::move(text));
    default:
      return Error(std::move(text));
  }
}

inline FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  // Other kinds, such as a FIFO or device, keep the type a new FileInfo starts with.
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::kSymlink;
  }
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  return info;
}

}  // namespace kv::platform::posix
