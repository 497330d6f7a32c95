// Pipelined transfers: big files through the real sftp-server checked by SHA-256, ranges and end
// of file, sink and source failures, and reassembly of out-of-order, short replies from a
// scripted server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>

#include "sftp/client.h"
#include "sftp/test_peer.h"

namespace kv::sftp {
namespace {

using testing::readLocalFile;
using testing::ScriptedServer;
using testing::ServerProcess;
using testing::TempDir;
using testing::writeLocalFile;

// Moves files through the client in both directions and compares the bytes at each end. The
// TransferTest cases keep their files in dir_ and go through client_; the last case replaces the
// server with a handler that computes its file from the offset. Downloads hand pieces to a sink
// lambda whose Status can stop the transfer, while uploads pull from a ByteReader until it returns
// 0. RandomSource hashes what it hands out, so its digest is complete only after an upload has
// drained it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finishes the digest, so call it once and add nothing afterwards. The 32 bytes become 64
  // lower-case digits; a byte 0x4f gives '4', then 'f'.
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic pseudo-random bytes, handed out in reads of varying size.
class RandomSource final : public ByteReader {
 public:
  RandomSource(std::uint64_t size, std::uint64_t seed) : left_(size), rng_(seed) {}
  // Gives the least of the room offered, the bytes left and a random 1 to 98304; once left_ is 0
  // it returns 0, the end of the input. Sizes and bytes come from one generator, so the content
  // depends on how much each call asks for and is checked through digest, not rebuilt from the
  // seed.
  Result<std::size_t> read(void* buf, std::size_t n) override {
    n = std::min<std::uint64_t>({n, left_, 1 + rng_() % (96 * 1024)});
    auto* p = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng_() >> 24);
    left_ -= n;
    digest.add(std::string_view(reinterpret_cast<const char*>(buf), n));
    return n;
  }
  Sha256 digest;

 private:
  std::uint64_t left_;
  std::minstd_rand rng_;
};

// Fills eight bytes per generator step and cuts the last copy to what remains: for n = 307207 it
// starts at 307200 and copies 7 bytes, staying inside s.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string sha256(std::string_view b) {
  Sha256 d;
  d.add(b);
  return d.hex();
}

class TransferTest : public testing::ServerClientTest {};

TEST_F(TransferTest, DownloadAndUpload64MiB) {
  constexpr std::size_t kSize = 64 * 1024 * 1024 + 12345;
  const std::string content = randomBytes(kSize, 1);
  writeLocalFile(dir_ / "src", content);

  auto h = client_->open(*ctx_, "src", kOpenRead);
  ASSERT_TRUE(h.ok()) << h.error().text();
  Sha256 got;
  std::uint64_t lastProgress = 0;
  bool monotonic = true;
  TransferOptions opts;
  // Each total must exceed the one before, so a repeated report fails the test too. The lambda
  // refers to the two variables above, which lets the upload use the same opts.
  opts.progress = [&](std::uint64_t n) {
    monotonic = monotonic && n > lastProgress;
    lastProgress = n;
  };
  auto n = client_->download(*ctx_, *h, [&](std::string_view b) { got.add(b); return Status(); }, opts);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, kSize);
  EXPECT_EQ(got.hex(), sha256(content));
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(lastProgress, kSize);
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());

  auto w = client_->open(*ctx_, "dst", kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_TRUE(w.ok()) << w.error().text();
  RandomSource source(kSize, 2);
  // Back to 0, or the upload's first, smaller total would count as a step backwards. monotonic is
  // not reset and so covers both transfers.
  lastProgress = 0;
  auto up = client_->upload(*ctx_, *w, source, opts);
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(*up, kSize);
  EXPECT_EQ(lastProgress, kSize);
  EXPECT_TRUE(monotonic);
  ASSERT_TRUE(client_->closeHandle(*ctx_, *w).ok());
  EXPECT_EQ(sha256(readLocalFile(dir_ / "dst")), source.digest.hex());
}

TEST_F(TransferTest, RangesAndEndOfFile) {
  const std::string content = randomBytes(300 * 1024 + 7, 3);
  writeLocalFile(dir_ / "f", content);
  writeLocalFile(dir_ / "empty", "");
  struct Case {
    const char* name;
    std::uint64_t offset, length;
    std::uint32_t chunk;  // 0: the default
  };
  const std::uint64_t size = content.size();
  // The file has 307207 bytes. 4099 does not divide 150000: 36 full chunks make 147564 and leave
  // 2436. In "far past the end" offset + length is exactly UINT64_MAX, the largest sum that does
  // not wrap. Ranges starting at or after the end must succeed with no bytes rather than give an
  // error.
  const std::vector<Case> cases = {
      {"whole file", 0, size, 0},
      {"middle, odd chunk", 1000, 150000, 4099},
      {"one byte past the end", 0, size + 1, 0},
      {"far past the end", 5, UINT64_MAX - 5, 32768},
      {"tail", size - 10, 100, 0},
      {"at the end", size, 10, 0},
      {"beyond the end", size + 100, 10, 0},
      {"nothing", 10, 0, 0},
      {"tiny chunks", 0, 20000, 1000},
  };
  auto h = client_->open(*ctx_, "f", kOpenRead);
  ASSERT_TRUE(h.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got;
    TransferOptions opts;
    opts.chunk = tc.chunk;
    auto n = client_->readFile(*ctx_, *h, tc.offset, tc.length, [&](std::string_view b) { got.append(b); return Status(); },
                               opts);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // The offset is tested first because beyond the end size - tc.offset would wrap and substr
    // would throw. For "tail" the length is min(100, 10) = 10.
    const std::string want = tc.offset >= size ? "" : content.substr(tc.offset, std::min(tc.length, size - tc.offset));
    EXPECT_EQ(*n, want.size());
    EXPECT_TRUE(got == want) << got.size() << " bytes instead of " << want.size();
  }
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());

  auto e = client_->open(*ctx_, "empty", kOpenRead);
  ASSERT_TRUE(e.ok());
  // An empty file must end without any call of the sink, not with one empty piece.
  int calls = 0;
  auto n = client_->download(*ctx_, *e, [&](std::string_view) { ++calls; return Status(); });
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(client_->closeHandle(*ctx_, *e).ok());
}

TEST_F(TransferTest, SinkAndSourceErrorsStopTheTransfer) {
  writeLocalFile(dir_ / "f", randomBytes(4 * 1024 * 1024, 4));
  auto h = client_->open(*ctx_, "f", kOpenRead);
  ASSERT_TRUE(h.ok());
  const Error full("disk full");
  std::uint64_t taken = 0;
  auto n = client_->download(*ctx_, *h, [&](std::string_view b) {
    // The piece that carries taken past 1 MiB is still accepted; the next one is refused.
    if (taken > 1024 * 1024) return Status(full);
    taken += b.size();
    return Status();
  });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "disk full");

  class Failing final : public ByteReader {
   public:
    Result<std::size_t> read(void* buf, std::size_t n) override {
      // With room for 1000 bytes in each call, 308 reads succeed and give 308000 bytes, and the
      // 309th fails.
      if (given_ >= 300 * 1024) return Error("source broke");
      n = std::min<std::size_t>(n, 1000);
      std::memset(buf, 'a', n);
      given_ += n;
      return n;
    }

   private:
    std::size_t given_ = 0;
  } failing;
  auto w = client_->open(*ctx_, "out", kOpenWrite | kOpenCreate);
  ASSERT_TRUE(w.ok());
  auto up = client_->upload(*ctx_, *w, failing);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().text(), "source broke");

  // The abandoned requests' replies are discarded; the client goes on.
  ASSERT_TRUE(client_->closeHandle(*ctx_, *w).ok());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());
  auto a = client_->stat(*ctx_, "f");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->size, 4u * 1024 * 1024);
}

TEST_F(TransferTest, UploadAtOffsetAndEmptySource) {
  writeLocalFile(dir_ / "f", "0123456789");
  auto w = client_->open(*ctx_, "f", kOpenWrite);
  ASSERT_TRUE(w.ok());
  RandomSource none(0, 5);
  auto z = client_->upload(*ctx_, *w, none);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, 0u);
  RandomSource some(100000, 6);
  TransferOptions opts;
  opts.chunk = 7000;
  opts.inFlight = 3;
  // The last argument is the file offset. The file was opened without kOpenTruncate, so "0123"
  // survives, "456789" is overwritten and the size becomes 4 + 100000.
  auto n = client_->upload(*ctx_, *w, some, opts, 4);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 100000u);
  ASSERT_TRUE(client_->closeHandle(*ctx_, *w).ok());
  const std::string got = readLocalFile(dir_ / "f");
  ASSERT_EQ(got.size(), 100004u);
  EXPECT_EQ(got.substr(0, 4), "0123");
  EXPECT_EQ(sha256(got.substr(4)), some.digest.hex());
}

// A server holding a virtual file: it answers each burst of READs in reverse order and with
// fewer bytes than asked, as the protocol allows.
TEST(ScriptedTransferTest, ReassemblesOutOfOrderShortReplies) {
  constexpr std::uint64_t kSize = 1000003;
  // The value depends on the position, so a misplaced piece shows. off * 131 alone repeats every
  // 256 bytes; off >> 11 changes the pattern every 2048, giving 0 at offset 0 but 1 at 2048.
  const auto byteAt = [](std::uint64_t off) { return static_cast<char>((off * 131) ^ (off >> 11)); };
  std::minstd_rand rng(7);
  std::vector<std::pair<std::uint32_t, wire::Packet>> held;
  std::size_t reads = 0;
  // Sends the held replies last first, each under the id of its own READ, which is what ties it to
  // its offset. Clearing held drops the moved-from packets, so none goes out twice.
  auto flush = [&](ScriptedServer& s) {
    std::reverse(held.begin(), held.end());
    for (auto& [id, p] : held) s.send(std::move(p), id);
    held.clear();
  };
  ScriptedServer server(
      ScriptedServer::versionPacket(3, {{"limits@openssh.com", "1"}}),
      [&](ScriptedServer& s, std::uint8_t type, std::uint32_t id, wire::Reader& in) {
        if (type == wire::kExtended) {
          wire::Packet p(wire::kExtendedReply);
          // In the order limitsOf() reads them: packet, READ, WRITE, open handles. A client that
          // keeps to READs of 8192 bytes needs at least 123 for this file.
          p.u64(65536).u64(8192).u64(8192).u64(0);
          s.send(std::move(p), id);
          return true;
        }
        if (type == wire::kOpen) {
          wire::Packet p(wire::kHandle);
          p.str("h1");
          s.send(std::move(p), id);
          return true;
        }
        if (type != wire::kRead) return false;
        ++reads;
        (void)in.str();
        const std::uint64_t off = in.u64();
        const std::uint32_t len = in.u32();
        if (off >= kSize) {
          // Sent at once rather than held, so the end of file can reach the client before data of
          // lower offsets.
          s.sendStatus(id, 1, "End of file");
          return true;
        }
        // 1 + rng() % len lies between 1 and len, so each reply carries at least one byte; kSize -
        // off stops it at the end of the file.
        const std::uint64_t n = std::min<std::uint64_t>({len, kSize - off, 1 + rng() % len});
        std::string data(n, '\0');
        for (std::uint64_t i = 0; i < n; ++i) data[i] = byteAt(off + i);
        wire::Packet p(wire::kData);
        p.str(data);
        held.emplace_back(id, std::move(p));
        return true;
      },
      flush);
  auto client = Client::start(server.stream());
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto ctx = Context::background();
  auto h = (*client)->open(*ctx, "virtual", kOpenRead);
  ASSERT_TRUE(h.ok()) << h.error().text();
  std::string got;
  TransferOptions opts;
  opts.inFlight = 6;
  auto n = (*client)->download(*ctx, *h, [&](std::string_view b) { got.append(b); return Status(); }, opts);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(got.size(), kSize);
  std::uint64_t bad = 0;
  // Mismatches are counted and checked once, which avoids a million separate assertions.
  for (std::uint64_t i = 0; i < kSize; ++i) bad += got[i] != byteAt(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(reads, kSize / 8192);  // the short replies were completed by further reads
  (*client)->close();
}

}  // namespace
}  // namespace kv::sftp
