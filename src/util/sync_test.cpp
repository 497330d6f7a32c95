// WaitGroup and Once under contention.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/once.h"
#include "util/latch.h"
#include "util/waitgroup.h"

namespace kv {
namespace {

TEST(WaitGroup, ZeroDoesNotBlock) {
  WaitGroup wg;
  wg.wait();
  wg.add(2);
  wg.done();
  wg.done();
  wg.wait();
}

TEST(WaitGroup, WaitReturnsOnlyAfterEveryTask) {
  constexpr int kTasks = 32;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  wg.add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 5)));
      ++finished;
      wg.done();
    });
  }
  std::vector<std::thread> waiters;
  std::atomic<int> sawAll{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      wg.wait();
      if (finished.load() == kTasks) ++sawAll;
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), kTasks);
  for (auto& t : waiters) t.join();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(sawAll.load(), 4);
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.done();
      },
      "negative count");
}

TEST(Once, RunsExactlyOnceAndLateCallersSeeTheEffect) {
  for (int round = 0; round < 100; ++round) {
    Once once;
    int value = 0;  // plain int: callers that lose must still see it written (TSan checks that)
    std::atomic<int> winners{0};
    std::atomic<int> runs{0};
    Latch go(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        if (once.call([&] {
              ++runs;
              std::this_thread::yield();
              value = 42;
            }))
          ++winners;
        EXPECT_TRUE(once.done());
        EXPECT_EQ(value, 42);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(Once, ThrowingFunctionCountsAsNotRun) {
  Once once;
  EXPECT_THROW(once.call([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(once.done());
  EXPECT_TRUE(once.call([] {}));
  EXPECT_TRUE(once.done());
  EXPECT_FALSE(once.call([] { FAIL() << "ran twice"; }));
}

}  // namespace
}  // namespace kv
