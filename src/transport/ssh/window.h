// The receive window a channel offers: enough for the link, no more. A window far larger than the
// link's bandwidth-delay product costs the sender, which queues that much: an sshd serving a fast
// local forward with a 4 MiB window spends up to a third more CPU per byte moving its own buffers
// than with 1 MiB, while a 20 ms link needs megabytes to stay full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kv::transport::ssh {

// The least target: covers local and LAN links at full speed.
inline constexpr std::size_t kWindowFloor = 1u << 20;
// The fastest link planned for (10 Gbit/s), in bytes per microsecond.
inline constexpr std::uint64_t kWindowBytesPerMicro = 1250;

// Twice the bandwidth-delay product of the fastest planned link over a connection whose round
// trip is `rttMicros`, between kWindowFloor and `ring` (the room the channel has in all). An
// unknown round trip (0: a socket pair, or the system does not say) gives the whole ring.
constexpr std::size_t windowTarget(std::uint32_t rttMicros, std::size_t ring) {
  if (rttMicros == 0) return ring;
  const std::uint64_t want = 2 * kWindowBytesPerMicro * rttMicros;
  return std::min<std::size_t>(ring, std::max<std::uint64_t>(want, kWindowFloor));
}

}  // namespace kv::transport::ssh
