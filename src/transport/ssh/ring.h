// ByteRing: a fixed-capacity ring of bytes for one producer and one consumer. The indices are
// guarded by the owner's mutex; the bytes are copied outside it, since the producer only touches
// the free region and the consumer only the filled one. Storage is allocated on first use and never
// moves.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kv::transport::ssh {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::size_t room() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }

  // Producer: the contiguous free space after the data. REQUIRES: the owner's mutex held.
  std::span<char> writable();
  // Producer: `n` bytes of writable() now hold data. REQUIRES: the owner's mutex held.
  void commit(std::size_t n);

  // Consumer: the contiguous data at the front. REQUIRES: the owner's mutex held.
  std::span<const char> readable() const;
  // Consumer: drops `n` bytes from the front. REQUIRES: the owner's mutex held.
  void consume(std::size_t n);

  // With both sides idle: overwrites the storage with zeros and drops everything.
  void wipe();

  // Producer or consumer, with the other side idle: drops everything.
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  const std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kv::transport::ssh
