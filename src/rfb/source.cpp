// The buffered reader's refills and skips.
#include "rfb/source.h"

#include <algorithm>

namespace kv::rfb {

// Called only when the buffer holds fewer than n bytes. With 1,000 buffered, a capacity of 32,768
// and n = 100,000, the remaining 99,000 go straight to dst until less than one capacity is left.
Status Source::readSlow(char* dst, std::size_t n) {
  const std::size_t have = len_ - pos_;
  std::memcpy(dst, buf_.get() + pos_, have);
  dst += have;
  n -= have;
  pos_ = len_ = 0;
  // Large remainders bypass the buffer.
  while (n >= cap_) {
    auto got = fill(dst, n);
    if (!got) return got.error();
    dst += *got;
    n -= *got;
  }
  while (n > 0) {
    auto got = fill(buf_.get(), cap_);
    if (!got) return got.error();
    len_ = *got;
    const std::size_t take = std::min(n, len_);
    std::memcpy(dst, buf_.get(), take);
    // Bytes past take stay buffered for the next read.
    pos_ = take;
    dst += take;
    n -= take;
  }
  return okStatus();
}

// Bytes dropped before a failed fill are not restored.
Status Source::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      auto got = fill(buf_.get(), cap_);
      if (!got) return got.error();
      pos_ = 0;
      len_ = *got;
    }
    const std::size_t take = std::min(n, len_ - pos_);
    pos_ += take;
    n -= take;
  }
  return okStatus();
}

}  // namespace kv::rfb
