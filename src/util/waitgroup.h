// WaitGroup: counts running tasks; wait() blocks until the count is back at zero. Thread-safe.
// add() before starting a task, done() when it ends; a count below zero is a programming error
// and aborts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(int n = 1);
  void done();
  void wait();
  // Waits at most `limit`; true when the count reached zero.
  bool waitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace kv
