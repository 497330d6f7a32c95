// List against the real sftp-server: the canonical directory, the order, what each Entry says,
// and the server's errors passed through.
#include "files/list.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <set>

#include "files/test_support.h"

namespace kv::files {
namespace {

using testing::FilesTest;
using testing::writeLocalFile;

// Keeps the listing's order, so comparing the result checks the sort as well as the contents.
std::vector<std::string> names(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

class ListTest : public FilesTest {};

TEST_F(ListTest, DirectoriesFirstThenCaseInsensitiveNames) {
  mkdirLocal("B");
  mkdirLocal("a");
  writeLocalFile(at("c.txt"), "c");
  writeLocalFile(at("A.txt"), "A");
  // Lower-cased, É sorts after è; compared as they are, it would sort before.
  writeLocalFile(at("\xc3\x89"
                    "a"),
                 "");
  writeLocalFile(at("\xc3\xa8"
                    "b"),
                 "");
  writeLocalFile(at("zeta"), "");
  // `List` gets an absolute path here; other tests pass relative ones.
  auto l = List(*ctx_, *client_, dir_.path());
  ASSERT_TRUE(l.ok()) << l.error().text();
  // The directories compare as "a" and "b", so "B" comes second. Among the files "zeta" precedes
  // both accented names because their keys start with byte 0xC3, above ASCII; then è (C3 A8) comes
  // before é (C3 A9), whatever letter follows.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"a", "B", "A.txt", "c.txt", "zeta",
                                                 "\xc3\xa8"
                                                 "b",
                                                 "\xc3\x89"
                                                 "a"}));
}

TEST_F(ListTest, EmptyPathListsTheStartDirectoryByItsCanonicalPath) {
  writeLocalFile(at("only"), "x");
  // All four spellings name the same directory, so the listing must report one canonical path
  // without the trailing slashes or "/./".
  for (const std::string& path : std::vector<std::string>{"", ".", dir_.path() + "//", dir_.path() + "/./"}) {
    auto l = List(*ctx_, *client_, path);
    ASSERT_TRUE(l.ok()) << path << ": " << l.error().text();
    EXPECT_EQ(l->path, dir_.path()) << path;
    EXPECT_EQ(names(*l), std::vector<std::string>{"only"}) << path;  // no "." or ".."
    // Entry paths are built from the canonical directory, not from the spelling passed in.
    EXPECT_EQ(l->entries[0].path, dir_.path() + "/only");
  }
}

TEST_F(ListTest, EntriesDescribeTheItemsThemselves) {
  mkdirLocal("dir", 0750);
  // The chmod after this adds setuid (04000), which must show up as "u" in the mode text but not
  // in `permissions`, which stays 0640.
  writeLocalFile(at("file"), "12345", 0640);
  ::chmod(at("file").c_str(), 04640);
  symlinkLocal("dir", "link");
  fifoLocal("pipe");
  // utimes takes the access time first and the modification time second; they differ so that a
  // mix-up is noticed.
  const timeval times[2] = {{1600000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(at("file").c_str(), times), 0);

  auto l = List(*ctx_, *client_, dir_.path());
  ASSERT_TRUE(l.ok()) << l.error().text();
  // The checks below pick entries by index, so the test stops here if the order or the count is
  // off.
  ASSERT_EQ(names(*l), (std::vector<std::string>{"dir", "file", "link", "pipe"}));
  const Entry& dir = l->entries[0];
  EXPECT_TRUE(dir.directory);
  EXPECT_EQ(dir.type, "directory");
  EXPECT_EQ(dir.mode, "drwxr-x---");
  EXPECT_EQ(dir.permissions, 0750u);

  const Entry& file = l->entries[1];
  EXPECT_FALSE(file.directory);
  EXPECT_EQ(file.type, "file");
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.mode, "urw-r-----");
  EXPECT_EQ(file.permissions, 0640u);
  // The test does not set TZ, so the expected text is computed in the machine's own zone.
  EXPECT_EQ(file.modified, localRFC3339(1700000000));
  EXPECT_EQ(file.path, dir_.path() + "/file");

  const Entry& link = l->entries[2];  // a link to a directory is not a directory
  EXPECT_FALSE(link.directory);
  EXPECT_EQ(link.type, "symlink");
  // Only the type letter is compared, because the permission bits of a symlink differ between
  // platforms.
  EXPECT_EQ(link.mode.substr(0, 1), "L");

  EXPECT_EQ(l->entries[3].type, "special");
  EXPECT_EQ(l->entries[3].mode, "prw-r--r--");
}

TEST_F(ListTest, EmptyDirectoryAndServerErrors) {
  mkdirLocal("empty");
  // A relative path is resolved from the server's start directory, which is the test directory.
  auto empty = List(*ctx_, *client_, "empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->path, dir_.path() + "/empty");
  EXPECT_TRUE(empty->entries.empty());

  // This server resolves a missing last element; reading the directory then fails.
  for (const std::string path : {"missing", "missing/deeper"}) {
    auto missing = List(*ctx_, *client_, path);
    ASSERT_FALSE(missing.ok()) << path;
    EXPECT_TRUE(missing.error().is(sftp::kNoSuchFile)) << path << ": " << missing.error().text();
  }

  writeLocalFile(at("plain"), "x");
  // The real path of a regular file resolves, so the refusal comes from opening it as a directory.
  // Comparing with a direct openDir keeps the test free of the server's wording.
  auto notDir = List(*ctx_, *client_, "plain");
  ASSERT_FALSE(notDir.ok());
  auto opened = client_->openDir(*ctx_, at("plain"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(notDir.error().text(), opened.error().text());
}

TEST_F(ListTest, ManyEntriesAreAllListed) {
  // Files are created from f1499 down to f0000, so creation order is the reverse of the expected
  // one. The zero padding makes byte order equal numeric order.
  for (int i = 0; i < 1500; ++i) writeLocalFile(at(fmt::format("f{:04}", 1499 - i)), "");
  auto l = List(*ctx_, *client_, dir_.path());
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->entries.size(), 1500u);
  EXPECT_EQ(l->entries.front().name, "f0000");
  EXPECT_EQ(l->entries.back().name, "f1499");
}

TEST_F(ListTest, EachStopsAtTheFirstErrorOfItsCallback) {
  // More entries than one READDIR round carries, so that a stop can come in a later round.
  constexpr int kEntries = 600;
  for (int i = 0; i < kEntries; ++i) writeLocalFile(at(fmt::format("f{:04}", i)), "");
  const Error kStop = Error::sentinel("stop");
  // Covers a stop at the first item, at the one before the last, at the very last, where nothing
  // is left to skip but the error must still come back, and no stop at all.
  struct Case {
    int failAt;  // 1-based; 0: never
  } cases[] = {{1}, {kEntries - 1}, {kEntries}, {0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    int calls = 0;
    std::set<std::string> seen;
    // `seen` is a set while `calls` counts every call, so both being 600 shows that no item came
    // twice.
    auto dir = ListEach(*ctx_, *client_, dir_.path(), [&](Entry&& e) -> Status {
      ++calls;
      seen.insert(e.name);
      if (calls == c.failAt) return kStop;
      return okStatus();
    });
    if (c.failAt == 0) {
      ASSERT_TRUE(dir.ok()) << dir.error().text();
      EXPECT_EQ(*dir, dir_.path());
      EXPECT_EQ(calls, kEntries);
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEntries));  // each item once, no "." or ".."
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_TRUE(dir.error().is(kStop)) << dir.error().text();
      EXPECT_EQ(calls, c.failAt);  // nothing handed on after the error
    }
    // The client goes on: the stopped directory lists in full.
    auto l = List(*ctx_, *client_, dir_.path());
    // Reuses the same client, so a directory read left half finished by the stop would show here.
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(l->entries.size(), static_cast<std::size_t>(kEntries));
  }
}

TEST_F(ListTest, EachEndsWithItsContextEndedMidway) {
  for (int i = 0; i < 600; ++i) writeLocalFile(at(fmt::format("f{:04}", i)), "");
  // Only the derived context is canceled; `ctx_` stays usable for the listing at the end.
  auto [ctx, cancel] = Context::withCancel(ctx_);
  int calls = 0;
  // The callback itself returns OK after canceling, so the kCanceled below comes from the reading,
  // not from `each`.
  auto dir = ListEach(*ctx, *client_, dir_.path(), [&, cancel = cancel](Entry&&) -> Status {
    if (++calls == 150) cancel();  // while the next round is already asked for
    return okStatus();
  });
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().is(kCanceled)) << dir.error().text();
  // The bound is loose because entries that had already arrived may still be handed on after the
  // cancel at call 150.
  EXPECT_LT(calls, 600);
  auto l = List(*ctx_, *client_, dir_.path());  // the client goes on
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->entries.size(), 600u);
}

TEST(SortTest, StableWithinEqualKeys) {
  const auto entry = [](std::string name, bool dir) {
    Entry e;
    e.name = std::move(name);
    e.directory = dir;
    return e;
  };
  // README, Readme and readme all have the key "readme", so only stability decides their order.
  // The directories "z" and "A" go ahead of every file whatever their names.
  std::vector<Entry> es = {entry("b", false),      entry("README", false), entry("Readme", false), entry("z", true),
                           entry("readme", false), entry("\xff", false),   entry("A", true)};
  sortEntries(es);
  std::vector<std::string> got;
  for (const auto& e : es) got.push_back(e.name);
  // Equal keys keep the server's order; an invalid byte sorts as U+FFFD.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "z", "b", "README", "Readme", "readme", "\xff"}));
  // É becomes é, the three-byte Kelvin sign becomes a one-byte "k", and Σ becomes σ, so a key can
  // be shorter than its name. These mappings need the C.UTF-8 locale; the ASCII fallback would
  // leave them unchanged.
  EXPECT_EQ(lowerName("\xc3\x89T\xc3\x89 \xe2\x84\xaa \xce\xa3"), "\xc3\xa9t\xc3\xa9 k \xcf\x83");
  // One invalid byte grows to the three bytes of U+FFFD.
  EXPECT_EQ(lowerName("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace kv::files
