// The SSH host trust file at the OS boundary: it is examined and opened without following a
// symbolic link at its own name, kept private to the current user, read whole, and grown only by
// appending whole records that are flushed to disk before success is reported.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::platform {

// The path names something other than a regular file: a directory, a link, a device, a pipe.
inline const Error& notRegularFile() {
  static const Error e = Error::sentinel("not a regular file");
  return e;
}

// A missing file is created exclusively (write-only, owner read/write only) and closed again; an
// existing regular file is restricted to its owner (POSIX mode 0600) on every call. Anything else
// at the path fails with the identity notRegularFile(). The parent directory must exist.
Status preparePrivateRegularFile(const std::string& path);

// The whole content of the regular file `path` (a link or anything else: notRegularFile()).
Result<std::string> readRegularFile(const std::string& path);

// Appends `data` to the existing regular file `path` (never created here) with one write, flushes
// it to disk and closes it; every failure of the three is reported.
Status appendAndSync(const std::string& path, std::string_view data);

}  // namespace kv::platform
