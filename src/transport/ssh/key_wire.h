// SSH wire format for key material: a bounded reader whose failure sticks (read every field, check
// once) and a writer whose storage is wiped whenever it is released, so private key bytes never
// linger in freed memory. Also Base64 into wiped storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace kv::transport::ssh::wire {

// Zeroes every block before handing it back, also those dropped when a vector grows.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may be secret.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view s) : b_(s.begin(), s.end()) {}
  void append(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void push(char c) { b_.push_back(c); }
  void reserve(std::size_t n) { b_.reserve(n); }
  void resize(std::size_t n) { b_.resize(n); }
  char* data() { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const { return {b_.data(), b_.size()}; }
  Secret secret() const { return Secret(view()); }

 private:
  std::vector<char, WipingAllocator<char>> b_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  bool ok() const { return ok_; }
  // True when every read succeeded and nothing is left.
  bool done() const { return ok_ && rest_.empty(); }
  std::string_view rest() const { return rest_; }
  std::size_t offset(std::string_view whole) const { return static_cast<std::size_t>(rest_.data() - whole.data()); }

  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  std::string_view bytes(std::size_t n);
  // A length-prefixed string.
  std::string_view string();
  // A non-negative mpint: its magnitude, big-endian, without leading zero bytes (empty for 0).
  // A negative value fails the reader.
  std::string_view mpint();
  void fail() { ok_ = false; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

class Writer {
 public:
  void u32(uint32_t v);
  void raw(std::string_view s) { out_.append(s); }
  void string(std::string_view s);
  // `magnitude` big-endian (leading zeros allowed) written as a minimal non-negative mpint.
  void mpint(std::string_view magnitude);
  std::string_view view() const { return out_.view(); }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
};

// Strict standard Base64 (padding required, no whitespace). nullopt when malformed.
std::optional<Bytes> base64Decode(std::string_view text);
// Base64 of `data`, optionally broken into lines of `lineLength` characters each ending in "\n".
Bytes base64Encode(std::string_view data, std::size_t lineLength = 0);

}  // namespace kv::transport::ssh::wire
