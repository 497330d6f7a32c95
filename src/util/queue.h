// BoundedQueue: a thread-safe FIFO of at most `capacity` items (at least 1). offer() waits a bounded
// time for room; pop() waits for an item or the end of a context. Any number of producers and
// consumers; the queue must outlive every call into it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"

namespace kv {

template <class T>
class BoundedQueue {
 public:
  enum class Offer { kAccepted, kTimedOut, kContextDone, kClosed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts `item` in when room appears within `timeout`; gives up early when `ctx` (if any) ends.
  // A closed queue refuses at once; an ended context wins over available room.
  Offer offer(T item, Clock::duration timeout, Context* ctx = nullptr) {
    const auto until = saturatedAdd(Clock::now(), timeout);
    std::unique_lock lock(mu_);
    if (closed_) return Offer::kClosed;
    if (ctx != nullptr && ctx->done()) return Offer::kContextDone;
    if (items_.size() < capacity_) {
      pushLocked(std::move(item));
      return Offer::kAccepted;
    }
    lock.unlock();
    // Registered outside mu_: the hook takes mu_, and it may run at once on this thread.
    const auto hook = ctx != nullptr ? std::optional(ctx->afterCancel([this] { wakeAll(); })) : std::nullopt;
    lock.lock();
    Offer result = Offer::kTimedOut;
    for (;;) {
      if (closed_) { result = Offer::kClosed; break; }
      if (ctx != nullptr && ctx->done()) { result = Offer::kContextDone; break; }
      if (items_.size() < capacity_) {
        pushLocked(std::move(item));
        result = Offer::kAccepted;
        break;
      }
      if (Clock::now() >= until) break;
      notFull_.wait_until(lock, until);
    }
    // A wake-up meant for a producer may have landed here; pass it on.
    if (result != Offer::kAccepted && items_.size() < capacity_) notFull_.notify_one();
    lock.unlock();
    if (hook) ctx->removeHook(*hook);
    return result;
  }

  // Puts `item` in only when there is room now and the queue is open.
  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Waits for an item; nullopt when `ctx` ends (even if items remain) or the queue is closed and
  // empty.
  std::optional<T> pop(Context& ctx) {
    std::unique_lock lock(mu_);
    if (ctx.done()) return std::nullopt;
    if (!items_.empty()) return popLocked();
    if (closed_) return std::nullopt;
    lock.unlock();
    const auto hook = ctx.afterCancel([this] { wakeAll(); });
    lock.lock();
    std::optional<T> result;
    for (;;) {
      if (ctx.done()) break;
      if (!items_.empty()) { result = popLocked(); break; }
      if (closed_) break;
      notEmpty_.wait(lock);
    }
    if (!result && !items_.empty()) notEmpty_.notify_one();
    lock.unlock();
    ctx.removeHook(hook);
    return result;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Wakes every waiter; later offers are refused, queued items can still be popped.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  static Clock::time_point saturatedAdd(Clock::time_point t, Clock::duration d) {
    if (d <= Clock::duration::zero()) return t;
    if (d > Clock::time_point::max() - t) return Clock::time_point::max();
    return t + d;
  }

  // REQUIRES: mu_ held, room available.
  void pushLocked(T&& item) {
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  // REQUIRES: mu_ held, an item available.
  std::optional<T> popLocked() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void wakeAll() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kv
