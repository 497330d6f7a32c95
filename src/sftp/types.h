// Values the SFTP client hands out and takes: attributes, directory entries, handles, the server's
// limits, open flags and the error identities of the status codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kv::sftp {

// File attributes as version 3 carries them. A field is meaningful only when its flag is set.
struct Attrs {
  static constexpr std::uint32_t kSize = 0x1;
  static constexpr std::uint32_t kUidGid = 0x2;
  static constexpr std::uint32_t kPermissions = 0x4;
  static constexpr std::uint32_t kAcModTime = 0x8;
  static constexpr std::uint32_t kExtended = 0x80000000;

  // Mode type bits inside `permissions` (POSIX values, as servers send them).
  static constexpr std::uint32_t kTypeMask = 0170000;
  static constexpr std::uint32_t kTypeDirectory = 0040000;
  static constexpr std::uint32_t kTypeRegular = 0100000;
  static constexpr std::uint32_t kTypeSymlink = 0120000;

  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t permissions = 0;  // type bits, setuid/setgid/sticky and the nine permission bits
  std::uint32_t atime = 0;        // seconds since 1970-01-01 UTC
  std::uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;  // sent when kExtended is set

  bool has(std::uint32_t flag) const { return (flags & flag) == flag; }

  Attrs& setSize(std::uint64_t s) {
    size = s;
    flags |= kSize;
    return *this;
  }
  Attrs& setOwner(std::uint32_t u, std::uint32_t g) {
    uid = u;
    gid = g;
    flags |= kUidGid;
    return *this;
  }
  Attrs& setPermissions(std::uint32_t p) {
    permissions = p;
    flags |= kPermissions;
    return *this;
  }
  Attrs& setTimes(std::uint32_t access, std::uint32_t modified) {
    atime = access;
    mtime = modified;
    flags |= kAcModTime;
    return *this;
  }

  // Type tests; false when the permissions are absent.
  bool isDirectory() const { return hasType(kTypeDirectory); }
  bool isRegular() const { return hasType(kTypeRegular); }
  bool isSymlink() const { return hasType(kTypeSymlink); }

 private:
  bool hasType(std::uint32_t t) const { return has(kPermissions) && (permissions & kTypeMask) == t; }
};

// One directory entry (or the answer of REALPATH and expand-path).
struct Name {
  std::string filename;
  std::string longname;  // the server's "ls -l" style line; its format is not specified
  Attrs attrs;
};

// An open file or directory: the opaque bytes the server chose.
struct Handle {
  std::string bytes;
};

// The server's answer to limits@openssh.com. A zero means the server gave no figure.
struct Limits {
  std::uint64_t maxPacket = 0;       // longest request packet the server accepts
  std::uint64_t maxRead = 0;         // longest READ it answers in full
  std::uint64_t maxWrite = 0;        // longest WRITE it accepts
  std::uint64_t maxOpenHandles = 0;
};

// Flags of open(); combine with |.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Identities of the server's status codes. A failed request's error carries the server's own
// message as its text (the identity's text when the server sent none); test it with is().
extern const Error kEOF;               // 1 "end of file"
extern const Error kNoSuchFile;        // 2 "does not exist"
extern const Error kPermissionDenied;  // 3 "permission denied"
extern const Error kFailure;           // 4 "failure"
extern const Error kBadMessage;        // 5 "bad message"
extern const Error kNoConnection;      // 6 "no connection"
extern const Error kConnectionLost;    // 7 "connection lost"; also the stream's end or failure
extern const Error kOpUnsupported;     // 8 "operation unsupported"; also an extension not offered

// Identities of the client's own failures.
extern const Error kClosed;         // "sftp: client closed"
extern const Error kProtocolError;  // a reply that breaks the protocol (the text says how)

}  // namespace kv::sftp
