// ByteRing.
#include "transport/ssh/ring.h"

#include "util/secret.h"

namespace kv::transport::ssh {

std::span<char> ByteRing::writable() {
  if (!buf_) buf_.reset(new char[cap_]);  // uninitialised on purpose: pages are touched as used
  if (size_ == 0) head_ = 0;              // no reader holds a span now: start at the front again
  const std::size_t tail = (head_ + size_) % cap_;
  const std::size_t len = tail >= head_ && size_ != cap_ ? cap_ - tail : cap_ - size_;
  return {buf_.get() + tail, size_ == cap_ ? 0 : len};
}

void ByteRing::commit(std::size_t n) { size_ += n; }

std::span<const char> ByteRing::readable() const {
  if (size_ == 0) return {};
  const std::size_t len = head_ + size_ <= cap_ ? size_ : cap_ - head_;
  return {buf_.get() + head_, len};
}

void ByteRing::wipe() {
  if (buf_) secureZero(buf_.get(), cap_);
  clear();
}

void ByteRing::consume(std::size_t n) {
  head_ = (head_ + n) % cap_;
  size_ -= n;
}

}  // namespace kv::transport::ssh
