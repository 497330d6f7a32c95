// BoundedQueue: capacity, bounded offers, pops that end with their context, close, many threads.
#include "util/queue.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;
using Q = BoundedQueue<int>;

// Bound for calls that another thread should end; reaching it means a lost wake-up, and the test
// fails instead of hanging.
constexpr auto kLiveness = 20s;

TEST(BoundedQueue, FifoWithinCapacity) {
  Q q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  // A zero timeout puts the deadline at the current time, so offer() checks once more for room and
  // leaves without sleeping.
  EXPECT_EQ(q.offer(3, 0ms), Q::Offer::kTimedOut);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_EQ(q.offer(3, 0ms), Q::Offer::kAccepted);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

// The constructor raises a capacity of 0 to 1; otherwise no item could ever get in.
TEST(BoundedQueue, ZeroCapacityHoldsOne) {
  Q q(0);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_FALSE(q.tryPush(2));
}

TEST(BoundedQueue, OfferTimesOutWhenFull) {
  Q q(1);
  ASSERT_TRUE(q.tryPush(1));
  EXPECT_EQ(q.offer(2, 20ms), Q::Offer::kTimedOut);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.tryPop(), 1);
}

TEST(BoundedQueue, BlockedOfferTakesRoomWhenItAppears) {
  Q q(1);
  ASSERT_TRUE(q.tryPush(1));
  // Pops while the offer is blocked, and popLocked() then signals notFull_. If the pop happens
  // first, the offer finds room at once and the outcome is the same.
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(q.tryPop(), 1);
  });
  EXPECT_EQ(q.offer(2, kLiveness), Q::Offer::kAccepted);
  consumer.join();
  EXPECT_EQ(q.tryPop(), 2);
}

TEST(BoundedQueue, OfferEndsWithContext) {
  Q q(1);
  ASSERT_TRUE(q.tryPush(1));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The queue stays full, so only the hook that offer() registers on the context can end this wait
  // early. The item is dropped, as the size check below shows.
  EXPECT_EQ(q.offer(2, kLiveness, ctx.get()), Q::Offer::kContextDone);
  t.join();
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.tryPop(), 1);
  // An ended context refuses even when there is room.
  EXPECT_EQ(q.offer(3, kLiveness, ctx.get()), Q::Offer::kContextDone);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PopEndsWithContext) {
  Q q(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Nothing is ever pushed before this returns, so the pop can end only through the cancelled
  // context.
  EXPECT_EQ(q.pop(*ctx), std::nullopt);
  t.join();
  ASSERT_TRUE(q.tryPush(1));
  EXPECT_EQ(q.pop(*ctx), std::nullopt);  // ended: no item even when one is there
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, PopEndsAtDeadline) {
  Q q(1);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10ms);
  EXPECT_EQ(q.pop(*ctx), std::nullopt);
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  cancel();
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsItems) {
  // One queue is kept full so that offers block, the other empty so that pops block; close() has
  // to release both kinds of waiter.
  Q full(1);
  Q empty(1);
  ASSERT_TRUE(full.tryPush(7));
  // This context is not cancelled here, which leaves close() as the only thing that can end the
  // pops.
  auto bg = Context::background();
  std::vector<std::thread> waiters;
  std::atomic<int> closedOffers{0}, emptyPops{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (full.offer(1, kLiveness, bg.get()) == Q::Offer::kClosed) ++closedOffers;
    });
    waiters.emplace_back([&] {
      if (!empty.pop(*bg)) ++emptyPops;
    });
  }
  // Gives the threads time to block. One that arrives later sees the closed flag instead and
  // returns the same value, so both counts are 4 either way.
  std::this_thread::sleep_for(10ms);
  full.close();
  empty.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closedOffers.load(), 4);
  EXPECT_EQ(emptyPops.load(), 4);
  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.tryPush(2));
  EXPECT_EQ(full.offer(2, 0ms), Q::Offer::kClosed);
  EXPECT_EQ(full.pop(*bg), 7);  // queued before close: still delivered
  EXPECT_EQ(full.pop(*bg), std::nullopt);
}

// A pop that got its item must not leave a hook behind on a long-lived context: the hook would run
// later on a queue that no longer exists.
TEST(BoundedQueue, NoHookOutlivesTheCall) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  {
    auto q = std::make_unique<Q>(1);
    for (int i = 0; i < 100; ++i) {
      // The short pause lets pop() usually find the queue empty and take the path that registers a
      // hook. Each producer is joined before the next starts, so the item popped must be i.
      std::thread producer([&] {
        std::this_thread::sleep_for(50us);
        EXPECT_EQ(q->offer(i, kLiveness, ctx.get()), Q::Offer::kAccepted);
      });
      EXPECT_EQ(q->pop(*ctx), i);
      producer.join();
    }
    // Now the same for offer(): the queue is filled first, so the offer has to register its hook
    // and wait until the consumer makes room.
    ASSERT_TRUE(q->tryPush(0));
    std::thread consumer([&] {
      std::this_thread::sleep_for(1ms);
      q->tryPop();
    });
    EXPECT_EQ(q->offer(1, kLiveness, ctx.get()), Q::Offer::kAccepted);
    consumer.join();
  }
  // The queue is already destroyed here. A hook left on the context would now call wakeAll() on
  // freed memory.
  cancel();
}

TEST(BoundedQueue, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  // Eight places for eight threads keep both sides running into a full or empty queue, and
  // unique_ptr items prove that the queue moves and never copies.
  BoundedQueue<std::unique_ptr<int>> q(8);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Every item gets its own number, which is also its index in `seen`: item 7 of producer 2
        // is 2 * 5000 + 7 = 10007.
        auto item = std::make_unique<int>(p * kPerProducer + i);
        ASSERT_EQ(q.offer(std::move(item), kLiveness, ctx.get()), decltype(q)::Offer::kAccepted);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto item = q.pop(*ctx)) ++seen[**item];
    });
  }
  for (auto& t : producers) t.join();
  // The order matters. Closing before the producers are joined would refuse their remaining
  // offers. After close() the consumers still empty the queue, and pop() returns nullopt only
  // then, which ends their loops.
  q.close();
  for (auto& t : consumers) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  // Must stay last: pop() gives up on an ended context even when items remain, so an earlier
  // cancel would leave some counters at 0.
  cancel();
}

}  // namespace
}  // namespace kv
