// Cancellation contexts. A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; err() then tells why ("context canceled" or "context deadline exceeded", identities
// kCanceled and kDeadlineExceeded). Contexts form a tree and are shared by pointer between threads;
// every method is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.h"

namespace kv {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// Cancels its context (idempotent, thread-safe). Calling it releases the context's resources
// (timer, link to the parent), so call it on every way out even after the work succeeded.
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: never ends.
  static ContextPtr background();
  static std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent, Clock::duration timeout);

  bool done() const;
  // Why the context ended, or nullopt while it is live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends (true) or `timeout` passes (false).
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // A file descriptor that becomes readable when the context ends (for poll()). Owned by the context,
  // created on first use, valid while the context lives; never read from it. -1 if it cannot be made.
  int doneFd();

  // Runs `fn` once after the context ends: on the thread that ends it (or at once on the caller's
  // thread when it has already ended). Hooks must be quick and must not block. Returns an id for
  // removeHook; removeHook returns true when the hook was removed before it ran.
  using HookId = unsigned long;
  HookId afterCancel(std::function<void()> fn);
  bool removeHook(HookId id);

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv
