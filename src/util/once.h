// Once: runs a function exactly once across threads. Callers that arrive while it runs wait for it
// to finish. If the function throws, it counts as not run and the next call tries again. The
// function must not call back into the same Once (it would deadlock).
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace kv {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs `f` if no call has run it yet; true for the one caller that ran it.
  template <class F>
  bool call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return false;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
    return true;
  }

  // True once a call has run the function to the end.
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace kv
