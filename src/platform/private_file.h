// Files private to the current user. A Directory is an open directory used as a root: names are
// resolved inside it, never through a symbolic link in its place. createPrivateFile makes a new
// file there that only the current user can open (POSIX: mode 0600, owner = effective user;
// Windows: a protected DACL with one ACE for the user's SID) and checks the result before
// returning it. Handles are owned by the objects and closed by their destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::platform {

// A file or directory handle of the OS: a descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Identities of the OS failures callers tell apart; the error texts name the call and the path.
namespace fserr {
inline const Error& invalidArgument() {
  static const Error e = Error::sentinel("invalid argument");
  return e;
}
inline const Error& permissionDenied() {
  static const Error e = Error::sentinel("permission denied");
  return e;
}
inline const Error& exists() {
  static const Error e = Error::sentinel("file already exists");
  return e;
}
inline const Error& notFound() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}
// The path is there but is no directory, or it is a symbolic link or reparse point.
inline const Error& notDirectory() {
  static const Error e = Error::sentinel("not a directory");
  return e;
}
}  // namespace fserr

// An open file. Not thread-safe; one owner at a time.
class File {
 public:
  File() = default;
  File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNoHandle; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool isOpen() const { return handle_ != kNoHandle; }
  NativeHandle handle() const { return handle_; }
  const std::string& path() const { return path_; }

  // Up to buf.size() bytes from the current position; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buf);
  Status writeAll(std::string_view data);
  Status sync();
  // Closes the handle (again harmless) and reports the close error.
  Status close();
  // Gives up ownership of the handle.
  NativeHandle release();

 private:
  NativeHandle handle_ = kNoHandle;
  std::string path_;
};

// An open directory used as a root for the names inside it.
class Directory {
 public:
  // Opens an existing directory. A path whose last component is a symbolic link (or reparse point)
  // or no directory fails with the identity fserr::notDirectory().
  static Result<Directory> open(const std::string& path);

  Directory() = default;
  Directory(Directory&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = kNoHandle;
  }
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  NativeHandle handle() const { return handle_; }
  const std::string& path() const { return path_; }
  // path() joined with a plain name.
  std::string join(std::string_view name) const;

  // Only the owner may list, enter or change the directory (POSIX mode 0700; on Windows the
  // directory's own ACL is left alone, the files inside carry their protection).
  Status restrictToOwner();

 private:
  Directory(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  NativeHandle handle_ = kNoHandle;
  std::string path_;
};

// Creates every missing directory of `path` (absolute) with owner-only access.
Status makeDirectories(const std::string& path);

// Creates the new file `name` directly inside the root `dir` (whose path is `dirPath`), open for
// reading and writing and private from its first moment. `name` must be a plain name (the caller
// checks). An existing name fails (fserr::exists()); a created file that turns out not to be private
// is removed and fserr::permissionDenied() returned. The file is named dirPath joined with name.
Result<File> createPrivateFile(NativeHandle dir, std::string_view dirPath, std::string_view name);

// True when only the current user can access the open file. Any failure to read counts as false.
bool isPrivateFile(NativeHandle file);

// Removes the name `name` inside the root `dir`.
Status removeFileAt(NativeHandle dir, std::string_view dirPath, std::string_view name);

// Restricts an existing file `name` inside `dir` to its owner (POSIX mode 0600; no symbolic link
// is followed). A no-op on Windows, where private files carry their ACL from creation.
Status restrictFileAt(NativeHandle dir, std::string_view dirPath, std::string_view name);

}  // namespace kv::platform
