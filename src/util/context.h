// Cancellation contexts. A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; err() then tells why ("context canceled" or "context deadline exceeded", identities
// kCanceled and kDeadlineExceeded). Contexts form a tree and are shared by pointer between threads;
// every method is thread-safe.
//
// Ownership: a child keeps its parent alive; a parent refers to its children only weakly, and a child
// unlinks itself when it ends or is destroyed, so long-lived parents do not collect dead children.
// Deadlines are served by one process-wide timer thread, started on first use. Destroying a context
// that never ended releases its timer entry and parent link and drops its hooks unrun.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/wait/os_wait.h"
#include "util/error.h"

namespace kv {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// Cancels its context (idempotent, thread-safe). Calling it releases the context's resources
// (timer, link to the parent), so call it on every way out even after the work succeeded.
// It refers to the context weakly: once the context is destroyed, calling it does nothing.
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: never ends. A null parent below means background().
  static ContextPtr background();
  static std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
  // The child's deadline is the earlier of `deadline` and the parent's; time_point::max() means
  // none of its own. A deadline already past gives a context born ended.
  static std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent, Clock::duration timeout);

  bool done() const;
  // Why the context ended, or nullopt while it is live. A child ended by its parent has the
  // parent's error.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends (true) or `timeout` passes (false).
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // A file descriptor that becomes readable when the context ends (for poll()). Owned by the context,
  // created on first use, valid while the context lives; never read from it. -1 if it cannot be made.
  // (Windows: a socket, readable when the context ends.)
  platform::OsHandle doneFd() const;

  // Runs `fn` once after the context ends: on the thread that ends it (or at once on the caller's
  // thread when it has already ended). Hooks run outside the context's locks, so a hook may use
  // other contexts; they must be quick and must not block. Returns an id for removeHook (0 when
  // the hook already ran). Hooks of a context that is destroyed without ending never run.
  //
  // removeHook returns true when the hook was removed before it ran (it will never run). It returns
  // false when the hook has run or is running; if it is running on another thread, removeHook
  // waits for it to finish, so after removeHook returns the hook no longer touches its captures.
  // Do not hold a lock the hook takes while calling removeHook.
  using HookId = unsigned long;
  HookId afterCancel(std::function<void()> fn);
  bool removeHook(HookId id);

  // Number of live children linked to this context (for diagnostics and tests).
  std::size_t childCount() const;
  // Number of deadlines the process-wide timer still tracks (for diagnostics and tests).
  static std::size_t pendingDeadlineCount();

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv
