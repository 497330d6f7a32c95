// WaitGroup: counts running tasks; wait() blocks until the count is back at zero.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kv {

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace kv
