// Digests and the metadata rule shared by the transfers.
#include "files/transfer.h"

#include <gtest/gtest.h>

#include "files/transfer_testing.h"

namespace kv::files {
namespace {

// Gives a string in pieces as large as the caller's buffer, then 0 bytes once it is used up. `at_`
// grows by no more than what is left, so the subtraction in read() cannot wrap around.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    // Counted on entry, so even a read that gives nothing shows that the source was asked.
    ++reads;
    n = std::min(n, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string s_;
  std::size_t at_ = 0;
};

TEST(Digest, KnownValuesAndCounts) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  auto ctx = Context::background();
  for (const Case& c : cases) {
    BytesReader r(c.input);
    auto d = digestReader(*ctx, r);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->hex, c.hex);
    EXPECT_EQ(d->bytes, c.input.size());
    // The same bytes hashed on another thread, handed over in uneven pieces.
    BackgroundHasher background;
    std::string_view rest = c.input;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      // Seven bytes and 300000 bytes take turns. The million bytes go in as 7, 300000, 7, 300000,
      // 7, 300000, 7 and last the 99972 that remain; "abc" fits in one piece, and the empty input
      // reaches finish() without a single add().
      const std::size_t k = std::min(rest.size(), std::size_t{i % 2 == 0 ? 7u : 300000u});
      background.add(rest.substr(0, k));
      rest.remove_prefix(k);
    }
    const Digest b = background.finish();
    EXPECT_EQ(b.hex, c.hex);
    EXPECT_EQ(b.bytes, c.input.size());
  }
}

// More than the background hash keeps waiting at once, in one piece: it waits for room, in order.
TEST(Digest, BackgroundHashOfMoreThanItsBuffers) {
  std::string data(5u << 20, '\0');
  // The first term alone repeats every 256 bytes; the second shifts that pattern by one every 4099
  // bytes, so buffers hashed in the wrong order would not pass unseen.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4099);
  Hasher direct;
  direct.add(data);
  BackgroundHasher background;
  background.add(data);
  EXPECT_EQ(background.finish(), direct.finish());
}

TEST(Digest, EndedContextStopsBeforeReading) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  BytesReader r("data");
  auto d = digestReader(*ctx, r);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(kCanceled));
  // The error alone could also come after a read; the count proves that the context was checked
  // first.
  EXPECT_EQ(r.reads, 0);
}

TEST(MetadataOf, NeedsARegularFileWithOwnerAndMode) {
  // Owner and permissions are filled in whatever the flags say, so a case without a flag must fail
  // for the flag and not for a zero value.
  auto attrs = [](std::uint32_t flags, std::uint32_t perms) {
    sftp::Attrs a;
    a.flags = flags;
    a.uid = 10;
    a.gid = 20;
    a.permissions = perms;
    return a;
  };
  constexpr auto kBoth = sftp::Attrs::kUidGid | sftp::Attrs::kPermissions;
  struct Case {
    const char* name;
    sftp::Attrs a;
    bool ok;
    std::uint32_t mode;
  };
  // The permissions include the file type: 0107754 is a regular file (0100000) with mode 07754,
  // and only the mode may come out. 040755 is a directory and 0120777 a symbolic link, both
  // refused although owner and mode are present.
  const std::vector<Case> cases = {
      {"regular with special bits", attrs(kBoth, 0107754), true, 07754},
      {"no owner", attrs(sftp::Attrs::kPermissions, 0100644), false, 0},
      {"no permissions", attrs(sftp::Attrs::kUidGid, 0100644), false, 0},
      {"directory", attrs(kBoth, 040755), false, 0},
      {"link", attrs(kBoth, 0120777), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = metadataOf(c.a);
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*m, (RemoteMetadata{10, 20, c.mode}));
    } else {
      EXPECT_EQ(m.error().text(), "metadados do arquivo remoto indisponíveis");
    }
  }
}

}  // namespace
}  // namespace kv::files
