#include "transport/state.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace kv::transport {
namespace {

TEST(KeyDerivationTurn, OneAtATimeAndCancellable) {
  auto bg = Context::background();
  std::optional<KeyDerivationTurn> first;
  {
    auto turn = takeKeyDerivationTurn(*bg);
    ASSERT_TRUE(turn.ok());
    first.emplace(std::move(*turn));
  }

  // A second taker waits while the turn is held and gives up with its context.
  auto [ctx, cancel] = Context::withCancel(bg);
  auto waiting = std::async(std::launch::async, [c = ctx] { return takeKeyDerivationTurn(*c); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  auto refused = waiting.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kCanceled));

  // Released: the next taker gets it.
  auto next = std::async(std::launch::async, [bg] { return takeKeyDerivationTurn(*bg).ok(); });
  first.reset();
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace kv::transport
