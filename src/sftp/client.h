// SFTP version 3 client over one Stream, safe for any number of tasks at once: requests are
// multiplexed by id, replies matched by id by one reader task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sftp/stream.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::sftp {

class Client {
 public:
  virtual ~Client() = default;

  // Sends INIT, reads VERSION with its extensions and starts the reader task. The client owns the
  // stream from here on.
  static Result<std::shared_ptr<Client>> start(std::unique_ptr<Stream> stream);

  // The extensions the server announced (name → data).
  virtual const std::map<std::string, std::string>& extensions() const = 0;

  // The canonical absolute form of `path`.
  virtual Result<std::string> realPath(Context& ctx, std::string_view path) = 0;

  // Ends the client: closes the stream, fails every pending request. Idempotent.
  virtual void close() = 0;
  // Blocks until the client has ended (closed, or the stream ended); its final error, none after
  // close().
  virtual Status wait() = 0;
};

}  // namespace kv::sftp
