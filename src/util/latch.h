// Latch: std::latch's single-use start line, on a mutex and a condition variable. The MinGW-w64
// libstdc++ (GCC 12) builds std::latch and std::atomic::wait, where it has no futex, on a shared
// condition variable whose waiter checks the value before taking the lock and whose notifier never
// takes it, so a wake-up can be lost and a waiter sleep for ever; this one cannot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kv {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ <= 0) cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

  void arrive_and_wait(std::ptrdiff_t n = 1) {
    std::unique_lock lock(mu_);
    count_ -= n;
    if (count_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;  // guarded by mu_
};

}  // namespace kv
