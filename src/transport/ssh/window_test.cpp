#include "transport/ssh/window.h"

#include <gtest/gtest.h>

namespace kv::transport::ssh {
namespace {

TEST(WindowTarget, FollowsTheRoundTripBetweenTheFloorAndTheRing) {
  constexpr std::size_t MiB = 1u << 20;
  struct Case {
    std::uint32_t rtt;
    std::size_t ring;
    std::size_t want;
  } cases[] = {
      {0, 16 * MiB, 16 * MiB},   // unknown round trip: the whole ring, as before
      {30, 16 * MiB, MiB},       // loopback: the floor
      {400, 16 * MiB, MiB},      // 2 x 1250 x 400 = 1,000,000 bytes, under the floor
      {1000, 16 * MiB, 2500000},  // a LAN at 1 ms
      {20000, 16 * MiB, 16 * MiB},  // 20 ms: more than the ring has
      {20000, 4 * MiB, 4 * MiB},
      {30, MiB / 2, MiB / 2},    // a ring smaller than the floor: the ring
      {UINT32_MAX, 16 * MiB, 16 * MiB},  // no overflow at the largest round trip
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowTarget(c.rtt, c.ring), c.want) << "rtt " << c.rtt << " ring " << c.ring;
  }
}

}  // namespace
}  // namespace kv::transport::ssh
