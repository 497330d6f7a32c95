// Work through an open directory (a Directory of platform/private_file.h) on the names inside it,
// and private files without a name. A resumable download keeps its data in such a file next to
// its destination and publishes through the directory it checked, so that neither a link put in
// the directory's place nor a visible half-written file can interfere. Errors name the call and
// the path and carry the fserr identities of platform/private_file.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/local_file.h"
#include "platform/private_file.h"
#include "util/result.h"

namespace kv::platform {

// The directory itself (its "." entry).
Result<FileInfo> statDirectory(const Directory& dir);

// lstatAt and hardLinkAt of platform/local_file.h work on names inside `dir` too.

// A private file for reading and writing inside `dir` that no name leads to: only the handle keeps
// it, and it disappears when closed. POSIX: O_TMPFILE, never named, where the file system offers
// it; elsewhere the private file `name` is created and its name removed at once (should the
// removal fail, the file is closed, the removal tried once more, and the error returned).
// Windows: `name` created private and delete-on-close, its name removed at once where the volume
// allows it.
Result<File> createNamelessFile(const Directory& dir, std::string_view name);

// The fallback of createNamelessFile alone: `name` created private and removed at once.
Result<File> createUnlinkedFile(const Directory& dir, std::string_view name);

// A private file inside `dir` without a name yet, which linkNamelessFile can give one: a copy can
// be written and proven before any name shows it. fserr::invalidArgument() when the system or the
// file system offers no such file (the caller then uses a named temporary file).
Result<File> createLinkableFile(const Directory& dir);

// Gives a file of createLinkableFile the name `name` inside `dir`; fserr::exists() when the name
// is taken (it is never replaced).
Status linkNamelessFile(const File& file, const Directory& dir, std::string_view name);

}  // namespace kv::platform
