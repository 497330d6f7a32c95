// Context: endings, propagation, deadlines, hooks and the races between them.
#include "util/context.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wait/os_wait.h"
#include "util/latch.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Exercises contexts through their public interface: how they end, what reason they report, and
// what happens when threads race. Tests build small trees, end one node by cancel or deadline,
// then check the others. Most blocking waits are bounded by this constant, so a lost wake-up shows
// as a failed assertion, not a hang. The deadline timer is shared by the whole process, so tests
// that count its entries compare with a number read first, never with zero.
constexpr auto kLiveness = 20s;  // bound on waits that must end; never reached when things work

// Waits up to `timeoutMs` for the handle to be readable.
bool fdReadable(platform::OsHandle fd, int timeoutMs = 0) {
  // The ready mask starts at 0, so the bit tested below can only come from this wait. With the
  // default timeout of 0 the call just polls.
  platform::WaitItem item{fd, platform::kWaitIn, 0};
  std::string error;
  return platform::waitHandles(&item, 1, timeoutMs, error) == 1 && (item.ready & platform::kWaitIn) != 0;
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg->done());
  EXPECT_FALSE(bg->err().has_value());
  EXPECT_FALSE(bg->deadline().has_value());
  EXPECT_FALSE(bg->waitFor(1ms));
  // Every call gives the same root object, not an equal one.
  EXPECT_EQ(bg, Context::background());
  bool ran = false;
  // The root outlives this test and the hook refers to a local variable, so the hook has to be
  // taken off again before the test returns.
  auto id = bg->afterCancel([&] { ran = true; });
  EXPECT_TRUE(bg->removeHook(id));
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsWithCanceled) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->err().has_value());
  cancel();
  cancel();  // idempotent
  ASSERT_TRUE(ctx->done());
  ASSERT_TRUE(ctx->err().has_value());
  EXPECT_TRUE(ctx->err()->is(kCanceled));
  EXPECT_FALSE(ctx->err()->is(kDeadlineExceeded));
  EXPECT_EQ(ctx->err()->text(), "context canceled");
  // A zero timeout still reports true, because an ended context counts before the time limit does.
  EXPECT_TRUE(ctx->waitFor(0ms));
  ctx->wait();
}

TEST(Context, NullParentMeansBackground) {
  auto [ctx, cancel] = Context::withCancel(nullptr);
  EXPECT_FALSE(ctx->done());
  cancel();
  EXPECT_TRUE(ctx->done());
}

// How a parent ends, and the error every descendant must then report.
struct EndCase {
  const char* name;
  bool byDeadline;
  // Only the address is stored here and it is read inside the test body, so building the case
  // table does not depend on the constants being initialised first.
  const Error* want;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Propagation : public ::testing::TestWithParam<EndCase> {};

TEST_P(Propagation, DescendantsEndWithParentsError) {
  const EndCase& c = GetParam();
  auto [root, cancelRoot] = c.byDeadline ? Context::withTimeout(Context::background(), 10ms)
                                         : Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(root);
  // The hour never runs out during the test, so this limit plays no part and the reason must come
  // down from the root, two levels up.
  auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::withCancel(root);
  if (!c.byDeadline) cancelRoot();
  // A deadline ends the tree on the timer thread, one context after another: wait for each.
  for (const auto& ctx : {root, child, grandchild, sibling}) {
    ASSERT_TRUE(ctx->waitFor(kLiveness));
    ASSERT_TRUE(ctx->done());
    EXPECT_TRUE(ctx->err()->is(*c.want)) << ctx->err()->text();
    EXPECT_EQ(ctx->err()->text(), c.want->text());
  }
  cancelChild();
  cancelGrandchild();
  cancelSibling();
  cancelRoot();
  EXPECT_TRUE(grandchild->err()->is(*c.want));  // a later cancel does not rewrite the reason
}

// The last argument turns each case name into the test's suffix, giving for example
// Ends/Propagation.DescendantsEndWithParentsError/Cancel. Names must be unique and hold only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Ends, Propagation,
                         ::testing::Values(EndCase{"Cancel", false, &kCanceled},
                                           EndCase{"Deadline", true, &kDeadlineExceeded}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Context, ChildEndingLeavesParentAndSiblingsLive) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [a, cancelA] = Context::withCancel(parent);
  auto [b, cancelB] = Context::withCancel(parent);
  auto [aa, cancelAA] = Context::withCancel(a);
  cancelA();
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(aa->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(b->done());
  // Only b is left: a unlinked itself when it ended, and aa was linked to a, never to this parent.
  EXPECT_EQ(parent->childCount(), 1u);
  cancelB();
  cancelAA();
  cancelParent();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  // A negative timeout puts the deadline in the past, so the parent has ended on return and the
  // test need not wait for the timer.
  auto [parent, cancel] = Context::withTimeout(Context::background(), -1s);
  ASSERT_TRUE(parent->done());
  EXPECT_TRUE(parent->err()->is(kDeadlineExceeded));
  auto [child, cancelChild] = Context::withCancel(parent);
  ASSERT_TRUE(child->done());
  // The child comes from withCancel, yet it reports the parent's reason and not kCanceled.
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  // A child born ended must not stay linked, or an ended parent would collect dead children.
  EXPECT_EQ(parent->childCount(), 0u);
  cancelChild();
  cancel();
}

TEST(Context, DeadlineFires) {
  // Read before the context is made, so the deadline, counted from a later moment, cannot be less
  // than this plus 20 ms. No upper bound is checked, since the thread may be held up between the
  // two.
  const auto before = Clock::now();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  EXPECT_GE(*ctx->deadline(), before + 20ms);
  ASSERT_TRUE(ctx->waitFor(kLiveness));
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  EXPECT_EQ(ctx->err()->text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
}

TEST(Context, ManyDeadlinesFireInAnyOrder) {
  // Entries added out of order, some earlier than the one the timer is sleeping on.
  std::vector<std::pair<ContextPtr, CancelFunc>> ctxs;
  // 50, 5 and 1 are each earlier than all the entries before them, so the timer has to cut its
  // sleep short; 120, 80 and 30 must queue behind an earlier one.
  for (int ms : {200, 50, 5, 120, 1, 80, 30}) ctxs.push_back(Context::withTimeout(nullptr, std::chrono::milliseconds(ms)));
  // Waits go in insertion order, so the 200 ms context comes first and the shorter ones have
  // normally ended by their turn.
  for (auto& [ctx, cancel] : ctxs) {
    ASSERT_TRUE(ctx->waitFor(kLiveness));
    EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
    cancel();
  }
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  const auto timers = Context::pendingDeadlineCount();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  EXPECT_EQ(Context::pendingDeadlineCount(), timers + 1);
  cancel();
  // The entry must be gone as soon as cancel returns, not when the 30 ms are up.
  EXPECT_EQ(Context::pendingDeadlineCount(), timers);
  // Sleeps for twice the timeout, so that a deadline still firing after the cancel would have time
  // to overwrite the reason.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ctx->err()->is(kCanceled));
}

struct DeadlineCase {
  const char* name;
  Clock::duration parent;
  Clock::duration child;
  // True when the child's own deadline is the earlier one. It selects both the expected deadline
  // and whether the parent must still be live when the child ends.
  bool childWins;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class ChildDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ChildDeadline, IsTheEarlierOfOwnAndParents) {
  const DeadlineCase& c = GetParam();
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), c.parent);
  // An absolute time point is kept so the deadline can be compared exactly; withTimeout would
  // count from a moment the test cannot see.
  const auto childAsked = Clock::now() + c.child;
  auto [child, cancelChild] = Context::withDeadline(parent, childAsked);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_EQ(*child->deadline(), c.childWins ? childAsked : *parent->deadline());
  ASSERT_TRUE(child->waitFor(kLiveness));
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  // With ChildEarlier the child ends after 10 ms while the parent has most of an hour left, so
  // done() must be false. With ParentEarlier both share the 10 ms point, so it must be true.
  EXPECT_EQ(parent->done(), !c.childWins);
  cancelChild();
  cancelParent();
}

INSTANTIATE_TEST_SUITE_P(Deadlines, ChildDeadline,
                         ::testing::Values(DeadlineCase{"ChildEarlier", 1h, 10ms, true},
                                           DeadlineCase{"ParentEarlier", 10ms, 1h, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Context, ChildOfDeadlineParentHasParentsDeadline) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1h);
  auto [child, cancelChild] = Context::withCancel(parent);
  // Compares two optionals: a child with no deadline of its own reports exactly the parent's time
  // point.
  EXPECT_EQ(child->deadline(), parent->deadline());
  cancelChild();
  cancelParent();
}

TEST(Context, ExtremeTimeoutsDoNotOverflow) {
  auto [past, cancelPast] = Context::withTimeout(Context::background(), Clock::duration::min());
  EXPECT_TRUE(past->err()->is(kDeadlineExceeded));
  cancelPast();
  // The current time plus max() does not fit the clock's range. If the sum wrapped it would land
  // in the past and the context would be born ended, which the next two checks would catch.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), Clock::duration::max());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->waitFor(1ms));
  std::thread t([&] { cancel(); });
  // The same limit applies to the wait: it must block until the other thread cancels, not return
  // false at once because of a wrapped end time.
  EXPECT_TRUE(ctx->waitFor(Clock::duration::max()));
  t.join();
}

TEST(Context, CancelledChildrenAreReleased) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  const auto timers = Context::pendingDeadlineCount();
  for (int i = 0; i < 100000; ++i) {
    // Odd rounds make a plain child, even rounds one with a deadline, 50000 of each. The hour is
    // long enough that an entry leaked by cancel would still be counted at the end.
    auto [child, cancel] = i % 2 ? Context::withCancel(parent) : Context::withTimeout(parent, 1h);
    cancel();
  }
  EXPECT_EQ(parent->childCount(), 0u);
  EXPECT_EQ(Context::pendingDeadlineCount(), timers);
  cancelParent();
}

TEST(Context, DestroyedUncancelledChildrenAreReleased) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  const auto timers = Context::pendingDeadlineCount();
  std::vector<CancelFunc> cancels;
  {
    std::vector<ContextPtr> kids;
    for (int i = 0; i < 1000; ++i) {
      auto [child, cancel] = Context::withTimeout(parent, 1h);
      auto [grandchild, cancel2] = Context::withCancel(child);
      // Only the grandchild is stored. It owns its parent, so each child outlives this iteration
      // and the count below is still 1000.
      kids.push_back(grandchild);
      cancels.push_back(cancel);
    }
    EXPECT_EQ(parent->childCount(), 1000u);
  }
  // Leaving the block destroyed the grandchildren and with them the last owners of the children.
  // None was cancelled, so it is destruction that has to unlink them and drop their timer entries.
  EXPECT_EQ(parent->childCount(), 0u);
  EXPECT_EQ(Context::pendingDeadlineCount(), timers);
  for (auto& c : cancels) c();  // the contexts are gone: nothing to do, nothing to crash
  cancelParent();
}

// With 100000 levels, ending or destroying the tree by one nested call per level would risk
// overflowing the stack.
TEST(Context, DeepChainEndsWithoutRecursion) {
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  std::vector<std::pair<ContextPtr, CancelFunc>> chain;
  ContextPtr last = root;
  for (int i = 0; i < 100000; ++i) {
    chain.push_back(Context::withCancel(last));
    last = chain.back().first;
  }
  cancelRoot();
  EXPECT_TRUE(last->err()->is(kCanceled));
  // Ended contexts dropped their parent links, so releasing the chain root-first is flat too.
  last.reset();
  chain.clear();
}

TEST(Context, HooksRunOnceOnTheEndingThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  std::thread::id cancelledOn;
  ctx->afterCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  std::thread t([&, cancel = cancel] {
    cancelledOn = std::this_thread::get_id();
    cancel();
    cancel();
  });
  // The thread ids are plain variables written on the other thread; the join orders those writes
  // before the reads below.
  t.join();
  // A further cancel from this thread: if the hook ran again, both the count and the recorded
  // thread would change.
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, cancelledOn);
}

TEST(Context, HookOnEndedContextRunsAtOnceOnCaller) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::thread::id ranOn;
  int runs = 0;
  auto id = ctx->afterCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(ctx->removeHook(id));
}

TEST(Context, RemovedHookNeverRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int a = 0, b = 0;
  auto ida = ctx->afterCancel([&] { ++a; });
  auto idb = ctx->afterCancel([&] { ++b; });
  EXPECT_NE(ida, idb);
  EXPECT_TRUE(ctx->removeHook(ida));
  // The id is spent after the first removal, so a second try reports false.
  EXPECT_FALSE(ctx->removeHook(ida));
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(ctx->removeHook(idb));
}

TEST(Context, HooksSeeDescendantsEndedAndMayUseOtherContexts) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [other, cancelOther] = Context::withCancel(Context::background());
  bool childDoneInParentHook = false;
  // Starts as true, so the final false proves that removeHook returned from inside the running
  // hook and gave that answer.
  bool selfRemove = true;
  // Declared ahead of the hook, which needs its own id; it captures the variable by reference and
  // reads it only after afterCancel has filled it in.
  Context::HookId selfId = 0;
  int nestedRuns = 0;
  parent->afterCancel([&, cancelOther = cancelOther] {
    // Descendants must have ended before the parent's hooks run, so a hook can rely on the whole
    // subtree being done.
    childDoneInParentHook = child->done();
    cancelOther();                                       // ends another context from a hook
    parent->afterCancel([&] { ++nestedRuns; });          // runs at once: parent has ended
    auto [late, cancelLate] = Context::withCancel(parent);  // born ended
    nestedRuns += late->done() ? 1 : 0;
    cancelLate();
  });
  selfId = child->afterCancel([&] { selfRemove = child->removeHook(selfId); });  // must not deadlock
  // A child hook that cancels its own parent while the parent is ending.
  child->afterCancel([&, cancelParent = cancelParent] { cancelParent(); });
  cancelParent();
  EXPECT_TRUE(childDoneInParentHook);
  EXPECT_TRUE(other->err()->is(kCanceled));
  // One comes from the nested hook that ran at once, the other from the late child being born
  // ended.
  EXPECT_EQ(nestedRuns, 2);
  EXPECT_FALSE(selfRemove);
  cancelChild();
}

TEST(Context, DoneFdBecomesReadable) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  const auto fd = ctx->doneFd();
  ASSERT_NE(fd, platform::kNoOsHandle);
  // A second call returns the same handle, so callers may ask again without creating another.
  EXPECT_EQ(ctx->doneFd(), fd);
  EXPECT_FALSE(fdReadable(fd));
  cancel();
  EXPECT_TRUE(fdReadable(fd));
  EXPECT_TRUE(fdReadable(fd));  // stays readable

  auto [late, cancelLate] = Context::withCancel(Context::background());
  cancelLate();
  ASSERT_NE(late->doneFd(), platform::kNoOsHandle);
  EXPECT_TRUE(fdReadable(late->doneFd()));  // made after the end: readable from the start
}

TEST(Context, DoneFdOfChildEndedByDeadline) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 10ms);
  auto [child, cancelChild] = Context::withCancel(parent);
  // The handle is taken from the child before the end, so it must be signalled by an end that
  // starts at the parent.
  const auto fd = child->doneFd();
  ASSERT_NE(fd, platform::kNoOsHandle);
  // The bound is converted for poll-style waiting: 20 s becomes 20000 ms.
  ASSERT_TRUE(fdReadable(fd, static_cast<int>(std::chrono::milliseconds(kLiveness).count())));
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  cancelChild();
  cancelParent();
}

TEST(Context, WaitersWakeOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->waitFor(5ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    // Four threads use wait and four use waitFor. Some may start only after the cancel, and they
    // must return just the same. A waitFor that times out leaves without counting, so the total
    // would fall short of 8.
    waiters.emplace_back([&, i, ctx = ctx] {
      if (i % 2) ctx->wait();
      else if (!ctx->waitFor(kLiveness)) return;
      ++woke;
    });
  }
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

// Many threads end, wait on and hook the same small trees at once; every hook runs exactly once and
// every waiter sees the end.
TEST(Context, ConcurrentCancelWaitAndHooks) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto [root, cancelRoot] = Context::withCancel(Context::background());
    // In every third round, starting with round 0, a 1 ms deadline on the timer thread joins the
    // race between the cancelling threads.
    auto [mid, cancelMid] = Context::withTimeout(root, round % 3 == 0 ? 1ms : 1h);
    std::atomic<int> hooksAdded{0};
    std::atomic<int> hooksRun{0};
    Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto [leaf, cancelLeaf] = Context::withCancel(mid);
        for (int h = 0; h < 4; ++h) {
          // Counted before the hook is added, so a hook that runs at once is never ahead of the
          // count.
          ++hooksAdded;
          (h % 2 ? leaf : mid)->afterCancel([&] { ++hooksRun; });
        }
        // With eight threads each branch is taken twice. Threads 3 and 7 cancel nothing before
        // they wait, so their leaves end only because another thread or the deadline ends mid or
        // root.
        switch (t % 4) {
          case 0: cancelRoot(); break;
          case 1: cancelMid(); break;
          case 2: cancelLeaf(); break;
          default: break;
        }
        EXPECT_TRUE(leaf->waitFor(kLiveness));
        EXPECT_TRUE(leaf->done());
        cancelLeaf();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(hooksRun.load(), hooksAdded.load());
    EXPECT_EQ(root->childCount(), 0u);
    EXPECT_EQ(mid->childCount(), 0u);
    cancelMid();
    cancelRoot();
  }
}

// removeHook racing the end: either the hook was removed and never runs, or it ran completely
// before removeHook returned (so a caller may free what the hook uses).
TEST(Context, RemoveHookRacingCancel) {
  int removedCount = 0;
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto state = std::make_unique<std::atomic<int>>(0);
    auto* raw = state.get();
    // Every fourth round the hook lingers before its store, which widens the window in which
    // removeHook finds it running and has to wait.
    auto id = ctx->afterCancel([raw, slow = i % 4 == 0] {
      if (slow) std::this_thread::sleep_for(100us);
      raw->store(1);
    });
    Latch go(2);
    std::thread canceller([&, cancel = cancel] {
      go.arrive_and_wait();
      cancel();
    });
    go.arrive_and_wait();
    const bool removed = ctx->removeHook(id);
    // Removed means the store never happens, so 0; otherwise the hook must already have finished,
    // so 1.
    EXPECT_EQ(state->load(), removed ? 0 : 1);
    removedCount += removed ? 1 : 0;
    state.reset();  // the hook must not touch it any more
    canceller.join();
  }
  // Recorded and not asserted, because how often removal wins depends on thread scheduling.
  RecordProperty("removed", removedCount);
}

TEST(Context, CreatingChildrenWhileParentEnds) {
  const auto timers = Context::pendingDeadlineCount();
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    Latch go(3);
    using Made = std::vector<std::pair<ContextPtr, CancelFunc>>;
    Made a, b;
    auto make = [&, parent = parent](Made& out) {
      go.arrive_and_wait();
      // Children made before the cancel are ended by it, later ones are born ended; both must look
      // alike below.
      for (int i = 0; i < 50; ++i) out.push_back(Context::withTimeout(parent, 1h));
    };
    // std::thread copies its arguments, so std::ref is needed for the thread to fill this vector.
    std::thread ta(make, std::ref(a));
    std::thread tb(make, std::ref(b));
    go.arrive_and_wait();
    cancelParent();
    ta.join();
    tb.join();
    for (auto* v : {&a, &b}) {
      for (auto& [ctx, cancel] : *v) {
        EXPECT_TRUE(ctx->done());
        EXPECT_TRUE(ctx->err()->is(kCanceled));
        cancel();
      }
    }
    EXPECT_EQ(parent->childCount(), 0u);
  }
  // A child whose parent ended during its creation must not leave a timer entry behind; with an
  // hour to run, it would show here.
  EXPECT_EQ(Context::pendingDeadlineCount(), timers);
}

}  // namespace
}  // namespace kv
