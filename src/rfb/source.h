// Source: the buffered reader every protocol read goes through. Reads are exact; a short read is
// the error the underlying fill gives. Small reads are served from the buffer inline; a read larger
// than the buffer goes straight into the caller's memory, so big pixel runs are copied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/result.h"

namespace kv::rfb {

class Source {
 public:
  explicit Source(std::size_t capacity = 32768) : cap_(capacity), buf_(new char[capacity]) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  Status read(void* dst, std::size_t n) {
    if (n <= len_ - pos_) {
      std::memcpy(dst, buf_.get() + pos_, n);
      pos_ += n;
      return okStatus();
    }
    return readSlow(static_cast<char*>(dst), n);
  }
  Result<uint8_t> u8() {
    uint8_t b = 0;
    KV_TRY(read(&b, 1));
    return b;
  }
  Result<uint16_t> u16() {
    uint8_t b[2];
    KV_TRY(read(b, 2));
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  Result<uint32_t> u32() {
    uint8_t b[4];
    KV_TRY(read(b, 4));
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  }
  Status skip(std::size_t n);
  std::size_t buffered() const { return len_ - pos_; }
  // Forgets the buffered bytes (the stream underneath was replaced).
  void restart() { pos_ = len_ = 0; }

 protected:
  // One read of the stream underneath: at least one byte, or an error (the end of the stream is
  // an error too).
  virtual Result<std::size_t> fill(char* buf, std::size_t n) = 0;

 private:
  Status readSlow(char* dst, std::size_t n);

  const std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace kv::rfb
