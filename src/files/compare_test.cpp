// Comparison listings and hashes against the real sftp-server: the server's order with the listing's
// own fingerprints, the entry and size limits, a directory that changes while it is listed, and
// listings of a misbehaving server (made by answering READDIR in its place).
#include "files/compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <set>

#include "files/checked.h"
#include "files/transfer.h"
#include "files/transfer_testing.h"

namespace kv::files {
namespace {

namespace wire = sftp::wire;
using testing::FilesTest;
using testing::SeenRequest;
using testing::statOf;
using testing::statusReply;
using testing::writeLocalFile;

// Gives success a text too, so that one EXPECT_EQ catches both a wrong error and an unexpected
// success, and prints which of them it was.
template <class T>
std::string text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Most checks here compare the message itself, so a new wording in the code has to be repeated in
// this constant.
const std::string kUnverifiedText = "não foi possível verificar os dados da comparação";
const std::string kLimitText = "limite da comparação excedido";

// lutimes dates the name itself, so a symbolic link gets its own time and its target keeps the old
// one. The function returns void because ASSERT_EQ leaves it with a plain return.
void setMtime(const std::string& path, long when) {
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// One READDIR answer with `names` (regular files of 1 byte), then the end of the directory.
testing::Hook listingOf(std::vector<std::string> names) {
  // The hook captures by value, and its captures are const; the shared pointer lets it change the
  // flag all the same, and copies of the hook share one flag.
  auto answered = std::make_shared<bool>(false);
  return [=](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.type != wire::kReaddir) return std::nullopt;
    // Each READDIR after the first gets the end-of-directory status, which ends the client's
    // reading loop. A hook therefore serves one listing only.
    if (*answered) return statusReply(r.id, 1, "EOF");
    *answered = true;
    wire::Packet p(wire::kName);
    p.u32(static_cast<std::uint32_t>(names.size()));
    sftp::Attrs a;
    a.setSize(1).setPermissions(0100644).setTimes(1700000000, 1700000000);
    // An SFTP name entry carries the file name, then a long display form, then the attributes; the
    // plain name serves for both strings.
    for (const auto& n : names) p.str(n).str(n).attrs(a);
    p.setId(r.id);
    const auto b = std::move(p).finish();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
}

class CompareTest : public FilesTest {
 protected:
  Result<std::vector<ComparisonItem>> list(const std::string& name) { return CompareList(*ctx_, *client_, at(name)); }
};

TEST_F(CompareTest, ListingInServerOrderWithFingerprints) {
  mkdirLocal("d", 0750);
  writeLocalFile(at("d/b.txt"), "bbb", 0640);
  mkdirLocal("d/a");
  symlinkLocal("b.txt", "d/ln");
  // The file and the link to it get different times, so a fingerprint taken through the link would
  // show 1700000000 where 1600000000 is expected.
  setMtime(at("d/b.txt"), 1700000000);
  setMtime(at("d/ln"), 1600000000);

  auto items = list("d");
  ASSERT_TRUE(items.ok()) << text(items);
  // The server's order is readdir's: compare with it rather than with any sorting.
  std::vector<std::string> order;
  for (const auto& e : std::filesystem::directory_iterator(at("d"))) order.push_back(e.path().filename());
  std::vector<std::string> names;
  for (const auto& it : *items) names.push_back(it.name);
  EXPECT_EQ(names, order);
  for (const auto& it : *items) {
    const struct stat st = statOf(at("d/" + it.name));
    EXPECT_EQ(it.size, st.st_size) << it.name;
    EXPECT_EQ(it.modified, st.st_mtime) << it.name;
    EXPECT_EQ(it.permissions, st.st_mode & 0777) << it.name;
    const std::string kind = it.name == "ln" ? "symlink" : it.name == "a" ? "directory" : "file";
    EXPECT_EQ(it.kind, kind) << it.name;
  }

  mkdirLocal("empty");
  auto none = list("empty");
  ASSERT_TRUE(none.ok()) << text(none);
  EXPECT_TRUE(none->empty());

  symlinkLocal("d", "ld");
  // In turn a link to a directory, a regular file, a trailing slash, a relative path and a missing
  // name. They all end in the same error, so the caller can't tell them apart by its text.
  for (const std::string& path : {at("ld"), at("d/b.txt"), at("d") + "/", std::string("d"), at("missing")}) {
    EXPECT_EQ(text(CompareList(*ctx_, *client_, path)), kUnverifiedText) << path;
  }
}

TEST_F(CompareTest, EntryLimit) {
  mkdirLocal("many");
  // Names f0 to f4095 fill the directory to exactly the limit; the one extra file below makes 4097
  // and tips it over.
  for (int i = 0; i < 4096; ++i) writeLocalFile(at("many/f" + std::to_string(i)), "");
  auto full = list("many");
  ASSERT_TRUE(full.ok()) << text(full);
  EXPECT_EQ(full->size(), 4096u);
  writeLocalFile(at("many/one-more"), "");
  auto over = list("many");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(kComparisonLimit));
}

TEST_F(CompareTest, DirectoryChangedWhileListed) {
  mkdirLocal("d");
  writeLocalFile(at("d/f"), "f");
  // SFTP times in this protocol version count whole seconds. With the directory dated far back,
  // the new entry surely moves its time; without this, creation and change could fall into the
  // same second and look alike.
  setMtime(at("d"), 1700000000);
  std::atomic<bool> created = false;  // set on the proxy's thread
  server_->setHook([&](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    // The flag lets only the first READDIR add the file. By then the directory's state before the
    // listing has been taken, so the change falls between the two looks that CompareList compares.
    if (r.type == wire::kReaddir && !created) {
      created = true;
      writeLocalFile(at("d/new"), "n");
    }
    return std::nullopt;
  });
  EXPECT_EQ(text(list("d")), kUnverifiedText);
  EXPECT_TRUE(created);
}

TEST_F(CompareTest, MisbehavingListingsAreRefused) {
  mkdirLocal("d");
  // One rule is broken per listing: a repeated name, a slash, an empty name, a NUL, a byte that is
  // not UTF-8, and 256 bytes where 255 are allowed. The NUL case needs its explicit length, or the
  // string would stop at "a".
  const std::vector<std::vector<std::string>> listings = {
      {"a", "b", "a"}, {"a/b"}, {""}, {std::string("a\0b", 3)}, {"\xff"}, {std::string(256, 'n')},
  };
  for (const auto& names : listings) {
    server_->setHook(listingOf(names));
    EXPECT_EQ(text(list("d")), kUnverifiedText) << names.front();
  }
  // The longest permitted name passes, which shows that the refusals above come from the names and
  // not from the made-up answer itself.
  server_->setHook(listingOf({std::string(255, 'n'), "ok"}));
  auto fine = list("d");
  ASSERT_TRUE(fine.ok()) << text(fine);
  EXPECT_EQ(fine->size(), 2u);
  EXPECT_EQ(fine->front().modified, 1700000000);
}

TEST_F(CompareTest, HashUpToTheSizeLimit) {
  // Exactly 8388608 bytes must still be hashed; the same data with one more byte must give the
  // limit error.
  const std::string data = testing::content(kMaxHashedBytes, 7);
  writeLocalFile(at("exact"), data, 0600);
  auto h = CompareHash(*ctx_, *client_, at("exact"));
  ASSERT_TRUE(h.ok()) << text(h);
  Hasher want;
  want.add(data);
  EXPECT_EQ(h->sha256, want.finish().hex);
  EXPECT_EQ(h->item.name, "exact");
  EXPECT_EQ(h->item.kind, "file");
  EXPECT_EQ(h->item.size, kMaxHashedBytes);
  EXPECT_EQ(h->item.permissions, 0600u);

  writeLocalFile(at("over"), data + "x");
  auto over = CompareHash(*ctx_, *client_, at("over"));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(kComparisonLimit));
  // The file is over the limit as well, yet the trailing slash decides the error.
  EXPECT_EQ(text(CompareHash(*ctx_, *client_, at("over") + "/")), kUnverifiedText);
}

}  // namespace
}  // namespace kv::files
