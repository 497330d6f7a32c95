// Test double of the system's serial enumerator: it answers from a script of listings, one per
// call (the last one repeats), so a test can move or unplug adapters between two look-ups.
#pragma once

#include <mutex>
#include <vector>

#include "platform/serial_enum.h"

namespace kv::transport::serial::testing {

using Listing = Result<std::vector<platform::SerialPortInfo>>;

class FakeEnumerator final : public platform::SerialEnumerator {
 public:
  explicit FakeEnumerator(std::vector<Listing> script) : script_(std::move(script)) {}

  Listing ports() override {
    std::lock_guard lock(mu_);
    const std::size_t i = calls_ < script_.size() ? calls_ : script_.size() - 1;
    ++calls_;
    return script_[i];
  }

  std::size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Listing> script_;
  std::size_t calls_ = 0;
};

inline platform::SerialPortInfo usbPort(std::string name, std::string vid, std::string pid, std::string serial,
                                        std::string product = "USB Serial") {
  return platform::SerialPortInfo{std::move(name),   true, std::move(vid), std::move(pid), std::move(serial),
                                  std::move(product)};
}

inline platform::SerialPortInfo plainPort(std::string name) {
  platform::SerialPortInfo p;
  p.name = std::move(name);
  return p;
}

}  // namespace kv::transport::serial::testing
