// The receive side of a channel as libssh's data callback feeds it: bytes wrap round the ring in
// order, what does not fit stays with libssh, and a peer that makes libssh hold more than any window
// we offered marks the channel overrun (the loop then ends the session).
#include "transport/ssh/channel_recorder.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::transport::ssh {
namespace {

constexpr std::size_t kRing = 64u << 10;

std::string bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(seed));
  return s;
}

std::string readAll(Channel& ch, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = ch.read(std::span<char>(out.data() + got, n - got));
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(ChannelRecorder, TakesWhatFitsAndMarksOnlyAnOverrun) {
  const std::size_t limit = kRing + (4u << 20);
  struct Case {
    const char* name;
    std::size_t held;  // what libssh holds for the channel when the callback runs
    std::size_t taken;
    bool overrun;
  };
  const Case cases[] = {
      {"fits", 1000, 1000, false},
      {"fills the ring, the rest stays with libssh", kRing + 10, kRing, false},
      {"as much as an honest peer can have sent", kRing + limit, kRing, false},
      {"one byte past any window offered", kRing + limit + 1, kRing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch({kRing, 1024}, std::make_shared<Waker>());
    ASSERT_EQ(ChannelRecorder::overrunLimit(ch), limit);
    const std::string data = bytes(c.held, 7);
    EXPECT_EQ(ChannelRecorder::data(ch, data.data(), static_cast<uint32_t>(data.size()), 0), static_cast<int>(c.taken));
    EXPECT_EQ(ChannelRecorder::overran(ch), c.overrun);
    EXPECT_TRUE(readAll(ch, c.taken) == data.substr(0, c.taken));
  }
}

TEST(ChannelRecorder, StoresAcrossTheRingsEndInOrder) {
  Channel ch({kRing, 1024}, std::make_shared<Waker>());
  const std::string first = bytes(48u << 10, 1);
  ASSERT_EQ(ChannelRecorder::store(ch, first.data(), first.size()), first.size());
  ASSERT_TRUE(readAll(ch, 40u << 10) == first.substr(0, 40u << 10));
  // 8 KiB wait at the ring's far end; 56 KiB of room lie on both sides of them.
  const std::string second = bytes(60u << 10, 2);
  EXPECT_EQ(ChannelRecorder::store(ch, second.data(), second.size()), 56u << 10);
  EXPECT_TRUE(readAll(ch, 64u << 10) == first.substr(40u << 10) + second.substr(0, 56u << 10));
}

}  // namespace
}  // namespace kv::transport::ssh
