// Secret: bytes that must not outlive their use (passwords, passphrases, key material, clipboard
// text). The buffer is overwritten with zeros when the Secret is destroyed, cleared or assigned.
// Never log a Secret or put it into an Error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Overwrites `n` bytes at `p` with zeros in a way the optimiser cannot remove.
void secureZero(void* p, std::size_t n);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : s_(bytes) {}
  Secret(const Secret& o) : s_(o.s_) {}
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) { clear(); s_ = o.s_; }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) { clear(); s_.swap(o.s_); o.clear(); }
    return *this;
  }
  ~Secret() { clear(); }

  // Takes `bytes`, zeroing the caller's buffer.
  static Secret take(std::string& bytes) {
    Secret s(bytes);
    secureZero(bytes.data(), bytes.size());
    bytes.clear();
    return s;
  }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void clear() {
    secureZero(s_.data(), s_.capacity());
    s_.clear();
  }
  bool operator==(const Secret& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

}  // namespace kv
