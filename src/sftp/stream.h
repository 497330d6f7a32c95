// The byte stream an SFTP client runs over: an SSH "sftp" subsystem channel in production, the
// pipes of a local sftp-server in tests. read() returns 0 at the end of the stream.
#pragma once

#include "util/io.h"

namespace kv::sftp {

class Stream : public ByteReader, public ByteWriter {
 public:
  // Ends the stream: blocked and later reads and writes return (read gives 0 or an error).
  // Thread-safe and idempotent.
  virtual void close() = 0;
};

}  // namespace kv::sftp
