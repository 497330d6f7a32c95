// The core's standard input and output as wakeable byte streams. Reads and writes block in poll()
// on the descriptor and a wake-up descriptor, so close() returns every blocked read or write at once
// (closing a descriptor another thread is blocked on would not). After close() every read and write
// fails.
#pragma once

#include <memory>

#include "util/io.h"
#include "util/result.h"

namespace kv::platform {

class StdioStreams {
 public:
  virtual ~StdioStreams() = default;
  virtual ByteReader& in() = 0;
  virtual ByteWriter& out() = 0;
  // Closes input, then output. Thread-safe, idempotent, quick (safe inside a cancel hook).
  virtual void close() = 0;
};

// Streams over the given descriptors (normally 0 and 1). The descriptors are left blocking for
// other holders where the system allows it.
Result<std::unique_ptr<StdioStreams>> openStdio(int inFd, int outFd);

}  // namespace kv::platform
