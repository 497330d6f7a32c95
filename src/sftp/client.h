// SFTP version 3 client over one Stream, safe for any number of tasks at once: requests are
// multiplexed by id, replies matched by id by one reader task, and requests queued together leave
// in one stream write.
//
// Every operation takes a Context: when it ends before the reply, the call returns the context's
// error and the late reply is discarded (a handle it carries is closed on the server). A failed
// request's error has the server's message as its text and the identity of its status code
// (kNoSuchFile, kPermissionDenied, ... in sftp/types.h). Paths are sent as given; one with a NUL
// byte is refused, since the server would act on the part before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/stream.h"
#include "sftp/types.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace kv::sftp {

class Core;

// Receives downloaded bytes in file order; an error stops the transfer with it.
using Sink = std::function<Status(std::string_view bytes)>;
// Told the bytes done so far (delivered to the sink, or acknowledged by the server).
using Progress = std::function<void(std::uint64_t bytes)>;

// Pipelining of readFile/download/upload. Memory in use is about chunk × inFlight.
struct TransferOptions {
  std::uint32_t chunk = 0;     // bytes per request; 0: the server's limit (at most 256 KiB) or 32 KiB
  std::uint32_t inFlight = 0;  // requests outstanding; 0: a window of about 8 MiB (4 to 128 requests)
  Progress progress;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends INIT, reads VERSION with its extensions (and the server's limits when offered) and
  // starts the reader task. The client owns the stream from here on. Blocks until the server
  // answers or the stream ends.
  static Result<std::shared_ptr<Client>> start(std::unique_ptr<Stream> stream);

  // The extensions the server announced (name → data).
  const std::map<std::string, std::string>& extensions() const;
  bool hasExtension(std::string_view name) const;

  // The canonical absolute form of `path`.
  Result<std::string> realPath(Context& ctx, std::string_view path);
  // expand-path@openssh.com: like realPath, and "~/" or "~user/" expand to home directories.
  Result<std::string> expandPath(Context& ctx, std::string_view path);

  Result<Attrs> stat(Context& ctx, std::string_view path);   // follows links
  Result<Attrs> lstat(Context& ctx, std::string_view path);  // the item itself
  Result<Attrs> fstat(Context& ctx, const Handle& h);
  // Applies the fields whose flags are set (size, owner, permissions, times).
  Status setStat(Context& ctx, std::string_view path, const Attrs& attrs);
  Status fsetStat(Context& ctx, const Handle& h, const Attrs& attrs);
  // lsetstat@openssh.com: setStat without following a final link.
  Status lsetStat(Context& ctx, std::string_view path, const Attrs& attrs);

  // `flags` of kOpenRead, kOpenWrite, ...; `attrs` apply to a file the open creates.
  Result<Handle> open(Context& ctx, std::string_view path, std::uint32_t flags, const Attrs& attrs = {});
  // One READ of at most `length` bytes (capped at the transfer chunk); fewer may come back.
  // Empty at end of file.
  Result<std::string> read(Context& ctx, const Handle& h, std::uint64_t offset, std::uint32_t length);
  // All of `data` at `offset`, in as many pipelined WRITEs as the server's limit needs.
  Status write(Context& ctx, const Handle& h, std::uint64_t offset, std::string_view data);
  // Closes a file or directory handle. (close() below ends the whole client.)
  Status closeHandle(Context& ctx, const Handle& h);
  // fsync@openssh.com: the server flushes the file to its disk.
  Status fsync(Context& ctx, const Handle& h);

  Result<Handle> openDir(Context& ctx, std::string_view path);
  // One READDIR round; empty at the end of the directory.
  Result<std::vector<Name>> readDir(Context& ctx, const Handle& h);
  // Every entry of the directory (with "." and ".." as the server lists them), attributes not
  // following links. The context is checked between rounds; the handle is closed on every way out.
  Result<std::vector<Name>> readDirAll(Context& ctx, std::string_view path);
  // The same entries handed to `round` one READDIR round at a time, so that no more than one
  // round is held here; an error from `round` stops the reading (the handle is closed) and is
  // returned.
  Status readDirEach(Context& ctx, std::string_view path, const std::function<Status(std::vector<Name>&)>& round);

  Status mkdir(Context& ctx, std::string_view path, const Attrs& attrs = {});
  Status rmdir(Context& ctx, std::string_view path);
  Status remove(Context& ctx, std::string_view path);
  // Plain RENAME: servers commonly refuse an existing target.
  Status rename(Context& ctx, std::string_view from, std::string_view to);
  // posix-rename@openssh.com: replaces an existing target atomically.
  Status posixRename(Context& ctx, std::string_view from, std::string_view to);
  // hardlink@openssh.com: `newPath` becomes another name of `existing`.
  Status hardlink(Context& ctx, std::string_view existing, std::string_view newPath);
  // limits@openssh.com, asked now.
  Result<Limits> limits(Context& ctx);

  // Pipelined reads of [offset, offset + length) into `sink` in order; stops early at end of
  // file. Returns the bytes delivered.
  Result<std::uint64_t> readFile(Context& ctx, const Handle& h, std::uint64_t offset, std::uint64_t length,
                                 const Sink& sink, const TransferOptions& opts = {});
  // The whole file from offset 0.
  Result<std::uint64_t> download(Context& ctx, const Handle& h, const Sink& sink, const TransferOptions& opts = {});
  // Pipelined writes of everything `source` gives, from `offset` on. Returns the bytes written.
  // After a failure some of the requests still in flight may yet reach the file.
  Result<std::uint64_t> upload(Context& ctx, const Handle& h, ByteReader& source, const TransferOptions& opts = {},
                               std::uint64_t offset = 0);

  // Ends the client: closes the stream, fails every pending request (kClosed). Idempotent.
  void close();
  // Blocks until the client has ended (closed, or the stream ended); its final error, none after
  // close().
  Status wait();
  // That final error at once: none while the client is live or after close().
  std::optional<Error> failure();

 private:
  explicit Client(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace kv::sftp
