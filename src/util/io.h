// Byte stream interfaces and the two loops everything uses: read exactly n bytes, write all bytes.
#pragma once

#include <algorithm>
#include <cstddef>

#include "util/result.h"

namespace kv {

extern const Error kEOF;            // "EOF": input ended before the first byte of a read
extern const Error kUnexpectedEOF;  // "unexpected EOF": input ended inside a unit
extern const Error kShortWrite;     // "short write"

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means end of input.
  virtual Result<std::size_t> read(void* buf, std::size_t n) = 0;
};

struct ConstBuffer {
  const void* data;
  std::size_t size;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes up to n bytes and says how many were taken.
  virtual Result<std::size_t> write(const void* buf, std::size_t n) = 0;
  // Gathers from several buffers in order; says how many bytes were taken in all. The default
  // writes from the first non-empty buffer only.
  virtual Result<std::size_t> writev(const ConstBuffer* bufs, std::size_t n);
};

// End of input before any byte: kEOF; after some bytes: kUnexpectedEOF.
Status readFull(ByteReader& r, void* buf, std::size_t n);

// Reads n more bytes from `r` onto the end of `out` (a contiguous byte container), growing it in
// step with the bytes that have arrived rather than by n at once: a length announced by a peer
// costs memory only as its bytes come. End of input as readFull; on failure `out` is unspecified.
template <class Bytes>
Status readGrowing(ByteReader& r, Bytes& out, std::size_t n) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  const std::size_t start = out.size();
  std::size_t at = start;
  while (at < start + n) {
    const std::size_t step = std::max(kFirstStep, at - start);
    const std::size_t until = at + std::min(step, start + n - at);
    out.resize(until);
    auto st = readFull(r, out.data() + at, until - at);
    if (!st) {
      if (at > start && st.error().is(kEOF)) return kUnexpectedEOF;
      return st;
    }
    at = until;
  }
  return {};
}

// A write error is returned at once; a write that reports 0 bytes or more than offered: kShortWrite.
Status writeAll(ByteWriter& w, const void* buf, std::size_t n);

// writeAll over several buffers, with as few writes as the writer allows. `written` (if given)
// receives the number of bytes that went out, also on failure.
Status writeAllv(ByteWriter& w, const ConstBuffer* bufs, std::size_t n, std::size_t* written = nullptr);

}  // namespace kv
