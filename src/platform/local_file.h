// Local files as transfers use them: what a name or an open file is (type, identity, size, time,
// permission bits), opening for reading, seeking, and publishing by rename or hard link. Errors
// name the call and the path and carry the fserr identities of platform/private_file.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/private_file.h"
#include "util/result.h"

namespace kv::platform {

struct FileInfo {
  enum class Type : std::uint8_t { kRegular, kDirectory, kSymlink, kOther };

  Type type = Type::kOther;
  std::uint64_t volume = 0;  // device (POSIX) or volume serial number (Windows)
  std::uint64_t index = 0;   // inode (POSIX) or file index (Windows)
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  // The nine permission bits as the system reports them (Windows: 0666, or 0444 when read-only).
  std::uint32_t permissions = 0;

  bool regular() const { return type == Type::kRegular; }
};

// Both informations denote the same file (same volume and file index).
inline bool sameFile(const FileInfo& a, const FileInfo& b) { return a.volume == b.volume && a.index == b.index; }

// The item `path` names, a final link not followed; fserr::notFound() when nothing is there.
Result<FileInfo> lstatPath(const std::string& path);

// Opens an existing file for reading (a FIFO put in its place does not block the open).
Result<File> openForReading(const std::string& path);

// The open file's information.
Result<FileInfo> statFile(const File& file);

// Moves the file position to `offset` bytes from the start.
Status seekFile(File& file, std::uint64_t offset);

// Renames `from` to `to`, replacing a file `to` names.
Status renameReplacing(const std::string& from, const std::string& to);

// Gives `existing` the further name `newPath`; fserr::exists() when that name is taken.
Status hardLink(const std::string& existing, const std::string& newPath);

// Gives the file `from` the name `to` only while no file has that name, never replacing one:
// fserr::exists() when it is taken. A rename that refuses to replace where the file system offers
// one (true: `from` is gone), else a hard link (false: `from` stays and is the caller's to remove).
Result<bool> renameNoReplace(const std::string& from, const std::string& to);

// Removes the name of a file; fserr::notFound() when it is not there.
Status removeFile(const std::string& path);

// The same, for a plain name inside the root `dir`, resolved only there (no link followed).
// lstatAt gives fserr::notFound() when nothing is there; hardLinkAt gives `existing` the further
// name `newName`, fserr::exists() when that name is taken (it is never replaced).
Result<FileInfo> lstatAt(const Directory& dir, std::string_view name);
Result<File> openForReadingAt(const Directory& dir, std::string_view name);
Status hardLinkAt(const Directory& dir, std::string_view existing, std::string_view newName);

}  // namespace kv::platform
