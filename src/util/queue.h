// BoundedQueue: a thread-safe FIFO of at most `capacity` items. offer() waits a bounded time for
// room; pop() waits for an item or the end of a context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace kv {

template <class T>
class BoundedQueue {
 public:
  enum class Offer { kAccepted, kTimedOut, kContextDone, kClosed };

  explicit BoundedQueue(std::size_t capacity);

  // Puts `item` in when room appears within `timeout`; gives up early when `ctx` (if any) ends.
  Offer offer(T item, Clock::duration timeout, Context* ctx = nullptr);
  // Puts `item` in only when there is room now.
  bool tryPush(T item);
  // Waits for an item; nullopt when `ctx` ends or the queue is closed and empty.
  std::optional<T> pop(Context& ctx);
  std::optional<T> tryPop();
  // Wakes every waiter; later offers are refused, queued items can still be popped.
  void close();
  std::size_t size() const;
};

}  // namespace kv
