#include "ipc/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kv::ipc {
namespace {

// Collects everything written; can fail after a number of bytes or take at most `chunk` a call.
class Sink final : public ByteWriter {
 public:
  std::string data;
  std::size_t failAfter = SIZE_MAX;
  std::size_t chunk = SIZE_MAX;
  bool zeroWrite = false;
  Result<std::size_t> write(const void* buf, std::size_t n) override {
    if (zeroWrite) return std::size_t{0};
    if (data.size() >= failAfter) return Error("write: broken pipe");
    n = std::min({n, chunk, failAfter - data.size()});
    data.append(static_cast<const char*>(buf), n);
    return n;
  }
};

class StringReader final : public ByteReader {
 public:
  explicit StringReader(const std::string& d) : d_(d) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    n = std::min(n, d_.size() - pos_);
    std::copy_n(d_.data() + pos_, n, static_cast<char*>(buf));
    pos_ += n;
    return n;
  }

 private:
  const std::string& d_;
  std::size_t pos_ = 0;
};

std::vector<Frame> readAll(const std::string& data) {
  StringReader in(data);
  std::vector<Frame> out;
  for (;;) {
    auto f = read(in);
    if (!f) {
      EXPECT_TRUE(f.error().is(kEOF)) << f.error().text();
      return out;
    }
    out.push_back(std::move(*f));
  }
}

const std::string kID = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(WriterBytes, Limits) {
  Sink sink;
  Writer w(sink);
  ASSERT_TRUE(w.bytes(kID, std::string(1'048'540, 'a')).ok());
  auto frames = readAll(sink.data);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 1'048'576u);

  sink.data.clear();
  auto st = w.bytes(kID, std::string(1'048'541, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "dados de terminal inválidos");
  EXPECT_EQ(w.bytes("not-an-id", "x").error().text(), "dados de terminal inválidos");
  EXPECT_TRUE(sink.data.empty());
}

TEST(WriterJSON, SizeLimitIsExactAndDistinguished) {
  Sink sink;
  Writer w(sink);
  // A string value of n bytes encodes as n + 2 bytes.
  ASSERT_TRUE(w.json(json::Value(std::string(4'194'302, 'a'))).ok());
  EXPECT_EQ(sink.data.size(), 5u + 4'194'304u);
  sink.data.clear();
  auto st = w.json(json::Value(std::string(4'194'303, 'a')));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kResponseTooLarge));
  EXPECT_EQ(st.error().text(), "resposta IPC acima do limite");
  EXPECT_TRUE(sink.data.empty());
}

TEST(WriterPixels, SplitsByWholeRows) {
  struct Case {
    int x, y, w, h;
    std::vector<int> pieceRows;
  };
  const Case cases[] = {
      {0, 0, 1, 1, {1}},
      {0, 0, 8192, 70, {32, 32, 6}},
      {0, 100, 1000, 300, {262, 38}},
  };
  for (const auto& c : cases) {
    Sink sink;
    Writer w(sink);
    std::string px(static_cast<std::size_t>(c.w) * c.h * 4, '\0');
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(w.pixels(kID, c.x, c.y, c.w, c.h, px).ok());
    auto frames = readAll(sink.data);
    ASSERT_EQ(frames.size(), c.pieceRows.size());
    std::string joined;
    int y = c.y;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& p = frames[i].payload;
      auto u16 = [&](std::size_t off) {
        return (static_cast<unsigned char>(p[off]) << 8) | static_cast<unsigned char>(p[off + 1]);
      };
      EXPECT_EQ(frames[i].kind, kDesktop);
      EXPECT_EQ(p.substr(0, 36), kID);
      EXPECT_EQ(u16(36), c.x);
      EXPECT_EQ(u16(38), y);
      EXPECT_EQ(u16(40), c.w);
      EXPECT_EQ(u16(42), c.pieceRows[i]);
      EXPECT_LE(p.size() - 44, 1'048'576u);
      joined += p.substr(44);
      y += c.pieceRows[i];
    }
    EXPECT_EQ(joined, px);
  }
  Sink one;
  Writer w1(one);
  ASSERT_TRUE(w1.pixels(kID, 0, 0, 1, 1, std::string(4, 'p')).ok());
  EXPECT_EQ(readAll(one.data)[0].payload.size(), 48u);
}

TEST(WriterPixels, Refusals) {
  struct Case {
    int x, y, w, h;
    std::size_t len;
  };
  const Case cases[] = {
      {1, 0, 8192, 1, 8192 * 4}, {0, 1, 1, 8192, 8192 * 4}, {-1, 0, 1, 1, 4}, {0, -1, 1, 1, 4},
      {0, 0, 0, 1, 0},           {0, 0, 1, 0, 0},           {0, 0, 8193, 1, 8193 * 4},
      {0, 0, 2, 2, 15},
  };
  for (const auto& c : cases) {
    Sink sink;
    Writer w(sink);
    auto st = w.pixels(kID, c.x, c.y, c.w, c.h, std::string(c.len, 'p'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "retângulo gráfico inválido");
    EXPECT_TRUE(sink.data.empty());
  }
  Sink sink;
  Writer w(sink);
  EXPECT_EQ(w.pixels("x", 0, 0, 1, 1, "pppp").error().text(), "retângulo gráfico inválido");
}

TEST(WriterErrors, HeaderFailureIsWrappedPayloadFailureIsNot) {
  Sink headerFail;
  headerFail.failAfter = 3;
  Writer a(headerFail);
  auto st = a.bytes(kID, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cabeçalho IPC: write: broken pipe");

  Sink payloadFail;
  payloadFail.failAfter = 10;
  Writer b(payloadFail);
  st = b.bytes(kID, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "write: broken pipe");

  Sink zero;
  zero.zeroWrite = true;
  Writer c(zero);
  st = c.bytes(kID, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kShortWrite));
}

TEST(WriterConcurrency, FramesNeverInterleave) {
  Sink sink;
  sink.chunk = 7;  // many partial writes per frame
  Writer w(sink);
  constexpr int kThreads = 8, kFrames = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string data(100 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(w.bytes(kID, data).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto frames = readAll(sink.data);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kFrames));
  for (const auto& f : frames) {
    auto data = f.terminalBytes()->data;
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string_view::npos);
    EXPECT_EQ(data.size(), 100u + static_cast<std::size_t>(data[0] - 'a') * 13);
  }
}

}  // namespace
}  // namespace kv::ipc
