/*
 * Moves whole buffers over streams that may take or give only part of them at a time. readFull and
 * writeAll advance one offset until it reaches n. writeAllv keeps a single count of bytes sent and
 * rebuilds its list of remaining parts from it before each write, so a writer may stop anywhere,
 * even inside a part. The default writev relies on that, as it passes on one buffer per call.
 */
#include "util/io.h"

namespace kv {

const Error kEOF = Error::sentinel("EOF");
const Error kUnexpectedEOF = Error::sentinel("unexpected EOF");
const Error kShortWrite = Error::sentinel("short write");

Status readFull(ByteReader& r, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto res = r.read(p + got, n - got);
    if (!res) return res.error();
    if (*res == 0) return got == 0 ? kEOF : kUnexpectedEOF;
    got += *res;
  }
  return {};
}

Status writeAll(ByteWriter& w, const void* buf, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    auto res = w.write(p + done, n - done);
    if (!res) return res.error();
    // A zero count would loop for ever, and one above the offer would make `n - done` wrap round.
    if (*res == 0 || *res > n - done) return kShortWrite;
    done += *res;
  }
  return {};
}

Result<std::size_t> ByteWriter::writev(const ConstBuffer* bufs, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bufs[i].size > 0) return write(bufs[i].data, bufs[i].size);
  }
  return std::size_t{0};
}

Status writeAllv(ByteWriter& w, const ConstBuffer* bufs, std::size_t n, std::size_t* written) {
  constexpr std::size_t kMaxParts = 8;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += bufs[i].size;
  std::size_t done = 0;
  auto report = [&] {
    if (written) *written = done;
  };
  while (done < total) {
    // The parts still to send, the first one advanced past what already went out.
    ConstBuffer rest[kMaxParts];
    // With sizes 3, 0, 5 and done = 4, skip falls to 1, passes the empty part, and the list starts
    // at byte 1 of the last part with 4 left.
    std::size_t count = 0, skip = done;
    for (std::size_t i = 0; i < n && count < kMaxParts; ++i) {
      if (skip >= bufs[i].size) {
        skip -= bufs[i].size;
        continue;
      }
      rest[count++] = {static_cast<const unsigned char*>(bufs[i].data) + skip, bufs[i].size - skip};
      skip = 0;
    }
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) offered += rest[i].size;
    auto res = w.writev(rest, count);
    if (!res) {
      report();
      return res.error();
    }
    // The limit is `offered`, not total - done, because parts beyond the eighth were not in this
    // call.
    if (*res == 0 || *res > offered) {
      report();
      return kShortWrite;
    }
    done += *res;
  }
  report();
  return {};
}

}  // namespace kv
