// Context tree, hooks and the process-wide deadline timer.
#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/wait/os_wait.h"

namespace kv {

const Error kCanceled = Error::sentinel("context canceled");
const Error kDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

// t + d, clamped instead of overflowing (steady time is never negative).
Clock::time_point saturatedAdd(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  if (d < Clock::duration::zero() && d <= -t.time_since_epoch()) return Clock::time_point{};
  return t + d;
}

// Waits on `cv` until `until` in slices, so far-away deadlines do not overflow the clock maths.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
               Pred pred) {
  constexpr auto kSlice = std::chrono::hours(1);
  while (!pred()) {
    const auto now = Clock::now();
    if (now >= until) return false;
    cv.wait_until(lock, until - now > kSlice ? now + kSlice : until);
  }
  return true;
}

}  // namespace

struct Context::Impl {
  explicit Impl(bool cancellable) : cancellable(cancellable) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Ends this context and its live descendants with `why`, then runs their hooks.
  static void cancel(const std::shared_ptr<Impl>& root, const Error& why);
  // Marks this context ended; appends the live children to `next`. False if it had ended already.
  bool end(const Error& why, std::vector<std::shared_ptr<Impl>>& next);
  void runHooks();
  void unlinkChild(std::uint64_t id);

  const bool cancellable;
  std::optional<Clock::time_point> deadline;  // fixed before the context is shared

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::optional<Error> err;                    // guarded by mu
  std::shared_ptr<Impl> parent;                // guarded by mu; dropped when this ends
  std::uint64_t idInParent = 0;
  std::uint64_t nextChild = 1;                 // guarded by mu
  std::unordered_map<std::uint64_t, std::weak_ptr<Impl>> children;  // guarded by mu
  std::optional<TimerKey> timerKey;            // guarded by mu
  HookId nextHook = 1;                         // guarded by mu
  std::map<HookId, std::function<void()>> hooks;  // guarded by mu
  HookId runningHook = 0;                      // guarded by mu
  std::thread::id hookRunner;                  // guarded by mu
  mutable platform::OsHandle efd = platform::kNoOsHandle;  // guarded by mu
};

namespace {

// One thread for every deadline in the process. Never destroyed, so contexts that die during
// static destruction still find it.
class Timer {
 public:
  static Timer& get() {
    static Timer* timer = new Timer;
    return *timer;
  }

  TimerKey add(Clock::time_point when, std::weak_ptr<Context::Impl> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    TimerKey key{when, nextSeq_++};
    auto it = entries_.emplace(key, std::move(ctx)).first;
    if (it == entries_.begin()) cv_.notify_one();
    return key;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  void remove(const TimerKey& key) {
    std::weak_ptr<Context::Impl> gone;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

 private:
  Timer() = default;

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      const auto first = entries_.begin()->first.first;
      if (first > now) {
        waitUntil(cv_, lock, first, [&] { return entries_.empty() || entries_.begin()->first.first < first; });
        continue;
      }
      std::vector<std::weak_ptr<Context::Impl>> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto ctx = w.lock()) Context::Impl::cancel(ctx, kDeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<Context::Impl>> entries_;
  std::uint64_t nextSeq_ = 1;
  bool started_ = false;
};

}  // namespace

Context::Impl::~Impl() {
  // Only reached for a context nobody holds any more; a context still linked never ended.
  if (parent) parent->unlinkChild(idInParent);
  if (timerKey) Timer::get().remove(*timerKey);
  platform::closeHandle(efd);
}

void Context::Impl::unlinkChild(std::uint64_t id) {
  std::weak_ptr<Impl> gone;
  std::lock_guard lock(mu);
  auto it = children.find(id);
  if (it == children.end()) return;
  gone = std::move(it->second);
  children.erase(it);
}

bool Context::Impl::end(const Error& why, std::vector<std::shared_ptr<Impl>>& next) {
  std::shared_ptr<Impl> oldParent;
  std::optional<TimerKey> key;
  std::unordered_map<std::uint64_t, std::weak_ptr<Impl>> kids;
  {
    std::lock_guard lock(mu);
    if (err) return false;
    err = why;
    ended.store(true, std::memory_order_release);
    oldParent = std::move(parent);
    parent.reset();
    key = timerKey;
    timerKey.reset();
    kids.swap(children);
    platform::signalWakeEvent(efd);
    cv.notify_all();
  }
  if (key) Timer::get().remove(*key);
  if (oldParent) oldParent->unlinkChild(idInParent);
  for (auto& [id, w] : kids) {
    if (auto kid = w.lock()) next.push_back(std::move(kid));
  }
  return true;
}

void Context::Impl::cancel(const std::shared_ptr<Impl>& root, const Error& why) {
  // Iterative, so deep chains do not exhaust the stack. Every context of the subtree ends before
  // any hook runs, so a hook sees its descendants ended too.
  std::vector<std::shared_ptr<Impl>> ended;
  std::vector<std::shared_ptr<Impl>> pending{root};
  while (!pending.empty()) {
    auto ctx = std::move(pending.back());
    pending.pop_back();
    if (ctx->end(why, pending)) ended.push_back(std::move(ctx));
  }
  for (auto& ctx : ended) ctx->runHooks();
}

void Context::Impl::runHooks() {
  std::unique_lock lock(mu);
  while (!hooks.empty()) {
    auto it = hooks.begin();
    std::function<void()> fn = std::move(it->second);
    runningHook = it->first;
    hookRunner = std::this_thread::get_id();
    hooks.erase(it);
    lock.unlock();
    [&]() noexcept { fn(); }();  // a throwing hook is a bug: terminate rather than lose the rest
    fn = nullptr;
    lock.lock();
    runningHook = 0;
    cv.notify_all();
  }
}

Context::Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

ContextPtr Context::background() {
  static const ContextPtr* root = new ContextPtr(new Context(std::make_shared<Impl>(false)));
  return *root;
}

std::pair<ContextPtr, CancelFunc> Context::withCancel(const ContextPtr& parent) {
  return withDeadline(parent, Clock::time_point::max());
}

std::pair<ContextPtr, CancelFunc> Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, saturatedAdd(Clock::now(), timeout));
}

std::pair<ContextPtr, CancelFunc> Context::withDeadline(const ContextPtr& parentCtx, Clock::time_point when) {
  const std::shared_ptr<Impl>& parent = parentCtx ? parentCtx->impl_ : background()->impl_;
  auto impl = std::shared_ptr<Impl>(new Impl(true));
  // time_point::max() stands for "no deadline of its own" (withCancel).
  const bool ownDeadline = when != Clock::time_point::max() && (!parent->deadline || when < *parent->deadline);
  impl->deadline = ownDeadline ? std::optional(when) : parent->deadline;

  std::optional<Error> parentErr;
  if (parent->cancellable) {
    std::lock_guard lock(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      impl->idInParent = parent->nextChild++;
      parent->children.emplace(impl->idInParent, impl);
      impl->parent = parent;
    }
  }
  if (parentErr) {
    Impl::cancel(impl, *parentErr);
  } else if (ownDeadline) {
    if (when <= Clock::now()) {
      Impl::cancel(impl, kDeadlineExceeded);
    } else {
      const TimerKey key = Timer::get().add(when, impl);
      bool stale = false;
      {
        std::lock_guard lock(impl->mu);
        if (impl->err) stale = true;  // ended meanwhile (parent cancelled, or the timer already fired)
        else impl->timerKey = key;
      }
      if (stale) Timer::get().remove(key);
    }
  }
  std::weak_ptr<Impl> weak = impl;
  CancelFunc cancel = [weak] {
    if (auto ctx = weak.lock()) Impl::cancel(ctx, kCanceled);
  };
  return {ContextPtr(new Context(std::move(impl))), std::move(cancel)};
}

bool Context::done() const { return impl_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return impl_->deadline; }

bool Context::waitFor(Clock::duration timeout) const {
  if (done()) return true;
  std::unique_lock lock(impl_->mu);
  return waitUntil(impl_->cv, lock, saturatedAdd(Clock::now(), timeout), [&] { return impl_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->err.has_value(); });
}

platform::OsHandle Context::doneFd() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->efd == platform::kNoOsHandle) {
    impl_->efd = platform::makeWakeEvent();
    if (impl_->err) platform::signalWakeEvent(impl_->efd);
  }
  return impl_->efd;
}

Context::HookId Context::afterCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    const HookId id = impl_->nextHook++;
    if (!impl_->cancellable) return id;  // never ends: the hook would never run
    if (!impl_->err) {
      impl_->hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::removeHook(HookId id) {
  if (id == 0) return false;  // ran at once in afterCancel
  if (!impl_->cancellable) return true;
  std::function<void()> gone;  // destroyed outside the lock
  std::unique_lock lock(impl_->mu);
  auto it = impl_->hooks.find(id);
  if (it != impl_->hooks.end()) {
    gone = std::move(it->second);
    impl_->hooks.erase(it);
    lock.unlock();
    return true;
  }
  impl_->cv.wait(lock, [&] {
    return impl_->runningHook != id || impl_->hookRunner == std::this_thread::get_id();
  });
  return false;
}

std::size_t Context::childCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->children.size();
}

std::size_t Context::pendingDeadlineCount() { return Timer::get().size(); }

}  // namespace kv
