// The client against the real OpenSSH sftp-server on pipes: handshake, every operation's main
// path, the server's errors passed through with their identities, big listings, many callers.
#include "sftp/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sftp/test_peer.h"

namespace kv::sftp {
namespace {

using testing::permissionsApply;
using testing::readLocalFile;
using testing::ServerProcess;
using testing::TempDir;
using testing::writeLocalFile;

// Runs client calls against a live sftp-server that works in a temporary directory, and compares
// what the client reports with what the local file system shows. The fixture adds helpers that
// make directories and read attributes locally; client_, ctx_ and dir_ come from its base class.
// Relative paths such as "f" go to the server, while dir_ / "f" names the same file for the test
// process. Within a test, later steps use the files that earlier ones left, so their order
// matters. Refused operations run from a table, and concurrent callers are threads sharing one
// client.
class ServerTest : public testing::ServerClientTest {
 protected:
  // The mode given to mkdir is reduced by the process umask, so chmod sets the exact bits
  // afterwards. A failed ASSERT here returns from this helper only; the calling test goes on.
  void mkdirLocal(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir((dir_ / name).c_str(), mode), 0);
    ::chmod((dir_ / name).c_str(), mode);
    TempDir::chownToServer(dir_ / name);
  }

  // Pass follow = false to look at a symlink itself. EXPECT is used because ASSERT cannot return
  // from a function with a value; on failure the caller gets a zeroed struct.
  struct stat localStat(const std::string& name, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? ::stat((dir_ / name).c_str(), &st) : ::lstat((dir_ / name).c_str(), &st), 0) << name;
    return st;
  }
};

TEST_F(ServerTest, HandshakeAnnouncesExtensionsAndLimits) {
  for (const char* name : {"limits@openssh.com", "posix-rename@openssh.com", "hardlink@openssh.com",
                           "fsync@openssh.com", "lsetstat@openssh.com", "expand-path@openssh.com"}) {
    EXPECT_TRUE(client_->hasExtension(name)) << name;
    EXPECT_EQ(client_->extensions().count(name), 1u) << name;
  }
  auto l = client_->limits(*ctx_);
  ASSERT_TRUE(l.ok()) << l.error().text();
  // Both limits must exceed 32 KiB, the chunk size core.cpp falls back to, so the fallback could
  // not pass for an announced value.
  EXPECT_GT(l->maxRead, 32u * 1024);
  EXPECT_GT(l->maxWrite, 32u * 1024);
  // A WRITE packet carries a header and the handle besides its data, so the packet limit has to be
  // the larger one.
  EXPECT_GT(l->maxPacket, l->maxWrite);
}

TEST_F(ServerTest, RealPathAndExpandPath) {
  mkdirLocal("sub");
  auto dot = client_->realPath(*ctx_, ".");
  ASSERT_TRUE(dot.ok()) << dot.error().text();
  EXPECT_EQ(*dot, dir_.path());
  // The server resolves "sub/.." against real directories, which is why "sub" has to exist first.
  auto up = client_->realPath(*ctx_, "sub/..");
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(*up, dir_.path());
  auto expanded = client_->expandPath(*ctx_, "sub");
  ASSERT_TRUE(expanded.ok()) << expanded.error().text();
  EXPECT_EQ(*expanded, dir_ / "sub");
}

TEST_F(ServerTest, PathWithNulIsRefused) {
  writeLocalFile(dir_ / "a", "x");
  // The explicit length keeps all three bytes; built from the bare literal the string would end at
  // the NUL and be just "a".
  const std::string path("a\0b", 3);
  auto st = client_->stat(*ctx_, path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sftp: path contains a NUL byte");
  // If the path were cut at the NUL, this call would delete the existing file "a"; the check after
  // it shows that the file survived.
  EXPECT_FALSE(client_->remove(*ctx_, path).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(ServerTest, FileWriteReadAppendTruncate) {
  auto h = client_->open(*ctx_, "f", kOpenWrite | kOpenCreate | kOpenExclusive, Attrs().setPermissions(0640));
  ASSERT_TRUE(h.ok()) << h.error().text();
  ASSERT_TRUE(client_->write(*ctx_, *h, 0, "hello").ok());
  // Writing at offset 10 after five bytes at offset 0 leaves a gap of five bytes that reads back
  // as zeros, so the size is 10 + 5 = 15.
  ASSERT_TRUE(client_->write(*ctx_, *h, 10, "world").ok());
  auto fa = client_->fstat(*ctx_, *h);
  ASSERT_TRUE(fa.ok()) << fa.error().text();
  EXPECT_EQ(fa->size, 15u);
  ASSERT_TRUE(client_->fsync(*ctx_, *h).ok());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());
  EXPECT_EQ(readLocalFile(dir_ / "f"), std::string("hello\0\0\0\0\0world", 15));

  auto a = client_->stat(*ctx_, "f");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(a->isRegular());
  EXPECT_FALSE(a->isDirectory());
  // The mask drops the file type bits, which travel in the same permissions field.
  EXPECT_EQ(a->permissions & 07777, 0640u);
  EXPECT_EQ(a->size, 15u);
  EXPECT_TRUE(a->has(Attrs::kUidGid | Attrs::kAcModTime));
  EXPECT_EQ(a->uid, localStat("f").st_uid);

  auto r = client_->open(*ctx_, "f", kOpenRead);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Asking for 100 bytes of a 15-byte file yields just the 15 there are: a short result at the end
  // of the file is no error.
  auto all = client_->read(*ctx_, *r, 0, 100);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(*all, std::string("hello\0\0\0\0\0world", 15));
  // The file holds "world" from offset 10, so two bytes at offset 12 are "rl".
  auto tail = client_->read(*ctx_, *r, 12, 2);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, "rl");
  // Offset 15 is exactly the end of the file. The client reports that as success with no data, so
  // callers must test for an empty result.
  auto past = client_->read(*ctx_, *r, 15, 10);
  ASSERT_TRUE(past.ok()) << past.error().text();
  EXPECT_TRUE(past->empty());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *r).ok());
  // The handle is gone on the server now.
  EXPECT_FALSE(client_->closeHandle(*ctx_, *r).ok());
  EXPECT_FALSE(client_->read(*ctx_, *r, 0, 1).ok());

  auto ap = client_->open(*ctx_, "f", kOpenWrite | kOpenAppend);
  ASSERT_TRUE(ap.ok()) << ap.error().text();
  // In append mode the server ignores the offset: the "!" lands after byte 15 although 0 is
  // passed, giving 16 bytes with the old content in front.
  ASSERT_TRUE(client_->write(*ctx_, *ap, 0, "!").ok());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *ap).ok());
  EXPECT_EQ(readLocalFile(dir_ / "f").back(), '!');
  EXPECT_EQ(readLocalFile(dir_ / "f").size(), 16u);

  // Opening with truncate is enough to empty the file; nothing is written through this handle.
  auto tr = client_->open(*ctx_, "f", kOpenWrite | kOpenTruncate);
  ASSERT_TRUE(tr.ok()) << tr.error().text();
  ASSERT_TRUE(client_->closeHandle(*ctx_, *tr).ok());
  EXPECT_EQ(readLocalFile(dir_ / "f"), "");
}

TEST_F(ServerTest, WriteLargerThanOneRequest) {
  std::string data(700 * 1024, '\0');
  // The term i * 7 repeats every 256 bytes, so i / 4096 is added to make each 4 KiB block differ
  // from the others. Byte 0 is 0 and byte 4096 is 1; the blocks would first repeat after 1 MiB,
  // beyond the 700 KiB used, so a swapped or misplaced chunk shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto h = client_->open(*ctx_, "big", kOpenWrite | kOpenCreate);
  ASSERT_TRUE(h.ok()) << h.error().text();
  // Starting at offset 5 makes file offsets differ from positions in data, so confusing the two
  // while splitting the write would corrupt the result.
  ASSERT_TRUE(client_->write(*ctx_, *h, 5, data).ok());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());
  EXPECT_EQ(readLocalFile(dir_ / "big"), std::string(5, '\0') + data);
}

TEST_F(ServerTest, SetStatAndFsetStat) {
  writeLocalFile(dir_ / "f", "0123456789");
  // Only the size is set in these attributes, so the server truncates the ten bytes to "012" and
  // leaves the mode alone.
  ASSERT_TRUE(client_->setStat(*ctx_, "f", Attrs().setSize(3)).ok());
  EXPECT_EQ(readLocalFile(dir_ / "f"), "012");
  ASSERT_TRUE(client_->setStat(*ctx_, "f", Attrs().setPermissions(0600)).ok());
  EXPECT_EQ(localStat("f").st_mode & 07777, 0600u);
  // The access time comes first and the modification time second; the two different values would
  // reveal a swap.
  ASSERT_TRUE(client_->setStat(*ctx_, "f", Attrs().setTimes(1000000, 2000000)).ok());
  EXPECT_EQ(localStat("f").st_atime, 1000000);
  EXPECT_EQ(localStat("f").st_mtime, 2000000);
  auto a = client_->lstat(*ctx_, "f");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->mtime, 2000000u);
  EXPECT_EQ(a->atime, 1000000u);
  const auto own = localStat("f");
  // Setting the ids the file already has needs no privilege, so this exercises the owner request
  // without depending on the user running the server.
  ASSERT_TRUE(client_->setStat(*ctx_, "f", Attrs().setOwner(own.st_uid, own.st_gid)).ok());

  auto h = client_->open(*ctx_, "f", kOpenWrite);
  ASSERT_TRUE(h.ok());
  // Two attributes travel in one request. The size grows from 3 to 100 here, so setting a size
  // extends a file as well as cutting it.
  ASSERT_TRUE(client_->fsetStat(*ctx_, *h, Attrs().setSize(100).setPermissions(0604)).ok());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());
  EXPECT_EQ(localStat("f").st_size, 100);
  EXPECT_EQ(localStat("f").st_mode & 07777, 0604u);
}

TEST_F(ServerTest, LinksStatAndLsetStat) {
  writeLocalFile(dir_ / "target", "abc");
  // The link text is relative and is resolved from the directory holding the link.
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  TempDir::chownToServer(dir_ / "link");
  auto l = client_->lstat(*ctx_, "link");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_TRUE(l->isSymlink());
  auto s = client_->stat(*ctx_, "link");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->isRegular());
  // Size 3 is that of the target's "abc"; the link itself would report 6, the length of the text
  // "target".
  EXPECT_EQ(s->size, 3u);

  // Taken before the change, so that the last check can prove lsetStat touched the link and did
  // not follow it.
  const auto targetBefore = localStat("target");
  ASSERT_TRUE(client_->lsetStat(*ctx_, "link", Attrs().setTimes(3000000, 4000000)).ok());
  EXPECT_EQ(localStat("link", false).st_mtime, 4000000);
  EXPECT_EQ(localStat("target").st_mtime, targetBefore.st_mtime);
}

TEST_F(ServerTest, DirectoriesAndBigListing) {
  ASSERT_TRUE(client_->mkdir(*ctx_, "d", Attrs().setPermissions(0750)).ok());
  auto a = client_->lstat(*ctx_, "d");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->isDirectory());
  EXPECT_EQ(a->permissions & 0777, 0750u);

  constexpr int kEntries = 2000;
  // The server lists the directory itself and its parent too, so 2000 files make 2002 names.
  std::set<std::string> want = {".", ".."};
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "entry-" + std::to_string(i);
    // Sizes cycle from 0 to 6 so that attributes can be matched to names: entry-13 gets 13 % 7 = 6
    // bytes.
    writeLocalFile(dir_ / ("d/" + name), std::string(static_cast<std::size_t>(i % 7), 'x'));
    want.insert(name);
  }
  auto names = client_->readDirAll(*ctx_, "d");
  ASSERT_TRUE(names.ok()) << names.error().text();
  std::set<std::string> got;
  for (const auto& n : *names) {
    // A set would hide duplicates, so the insert result is checked to catch a name delivered in
    // two rounds.
    EXPECT_TRUE(got.insert(n.filename).second) << "twice: " << n.filename;
    if (n.filename.rfind("entry-", 0) == 0) {
      EXPECT_TRUE(n.attrs.isRegular()) << n.filename;
      // Skipping the six characters of "entry-" leaves the number, from which the expected size is
      // worked out again.
      EXPECT_EQ(n.attrs.size, static_cast<std::uint64_t>(std::stoi(n.filename.substr(6)) % 7)) << n.filename;
      EXPECT_NE(n.longname.find(n.filename), std::string::npos);
    }
  }
  EXPECT_EQ(got, want);
  // The listing's handle was closed: the server holds no more descriptors than a fresh one.
  const std::size_t fds = server_->openFds();
  auto again = client_->readDirAll(*ctx_, "d");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(server_->openFds(), fds);

  // Round by round, through an explicit handle.
  auto h = client_->openDir(*ctx_, "d");
  ASSERT_TRUE(h.ok());
  std::size_t total = 0;
  for (;;) {
    auto round = client_->readDir(*ctx_, *h);
    ASSERT_TRUE(round.ok()) << round.error().text();
    // An empty round is the end of the listing, not an error, so the loop has to test for it after
    // ok().
    if (round->empty()) break;
    total += round->size();
  }
  EXPECT_EQ(total, want.size());
  ASSERT_TRUE(client_->closeHandle(*ctx_, *h).ok());

  // The server refuses to remove a directory with entries, so the files go first.
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(client_->remove(*ctx_, "d/entry-" + std::to_string(i)).ok());
  ASSERT_TRUE(client_->rmdir(*ctx_, "d").ok());
  EXPECT_TRUE(client_->lstat(*ctx_, "d").error().is(kNoSuchFile));
}

TEST_F(ServerTest, RenamesAndHardlinks) {
  writeLocalFile(dir_ / "a", "A");
  writeLocalFile(dir_ / "b", "B");
  ASSERT_TRUE(client_->rename(*ctx_, "a", "c").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  EXPECT_EQ(readLocalFile(dir_ / "c"), "A");

  // Plain rename refuses an existing destination, and both files must keep their contents
  // afterwards.
  auto refused = client_->rename(*ctx_, "c", "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kFailure)) << refused.error().text();
  EXPECT_EQ(readLocalFile(dir_ / "b"), "B");
  EXPECT_EQ(readLocalFile(dir_ / "c"), "A");

  // The same pair of names succeeds with posixRename, which replaces the destination: "b" now
  // holds "A".
  ASSERT_TRUE(client_->posixRename(*ctx_, "c", "b").ok());
  EXPECT_EQ(readLocalFile(dir_ / "b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c"));

  ASSERT_TRUE(client_->hardlink(*ctx_, "b", "b2").ok());
  // Equal inode numbers show that both names lead to one file and not to a copy.
  EXPECT_EQ(localStat("b").st_ino, localStat("b2").st_ino);
  auto twice = client_->hardlink(*ctx_, "b", "b2");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().is(kFailure)) << twice.error().text();
}

// Each case runs one operation that the server refuses and checks the identity and the text.
struct ServerError {
  const char* name;
  // Every operation is reduced to a Status so that calls with different result types fit in one
  // table.
  std::function<Status(Client&, Context&)> op;
  const Error* identity;
  const char* text;
  // Set for cases that depend on mode bits or ownership being enforced; they are skipped where
  // permissionsApply() is false, as such checks do not bind root.
  bool needsPermissions = false;
};

// Keeps the error of a Result and discards its value, so calls that return data match
// ServerError::op.
Status dropValue(auto r) { return r.ok() ? Status() : Status(r.error()); }

TEST_F(ServerTest, ServerErrorsKeepTheirIdentityAndText) {
  writeLocalFile(dir_ / "file", "x");
  writeLocalFile(dir_ / "readonly", "x", 0444);
  mkdirLocal("full");
  writeLocalFile(dir_ / "full/inside", "x");
  mkdirLocal("closed", 0755);
  writeLocalFile(dir_ / "closed/inside", "x");
  ::chmod((dir_ / "closed").c_str(), 0);
  // Mode 0555 lets the directory be entered and listed, but no name can be created in it.
  mkdirLocal("sealed", 0555);

  // Version 3 has no status of its own for "exists" or "not empty", so those cases arrive as the
  // general kFailure.
  const std::vector<ServerError> cases = {
      {"stat missing", [](Client& c, Context& x) { return dropValue(c.stat(x, "missing")); }, &kNoSuchFile, "No such file"},
      {"lstat missing", [](Client& c, Context& x) { return dropValue(c.lstat(x, "missing")); }, &kNoSuchFile, "No such file"},
      {"open missing", [](Client& c, Context& x) { return dropValue(c.open(x, "missing", kOpenRead)); }, &kNoSuchFile, "No such file"},
      {"opendir missing", [](Client& c, Context& x) { return dropValue(c.openDir(x, "missing")); }, &kNoSuchFile, "No such file"},
      {"list missing", [](Client& c, Context& x) { return dropValue(c.readDirAll(x, "missing")); }, &kNoSuchFile, "No such file"},
      {"realpath missing", [](Client& c, Context& x) { return dropValue(c.realPath(x, "missing/x")); }, &kNoSuchFile, "No such file"},
      {"remove missing", [](Client& c, Context& x) { return c.remove(x, "missing"); }, &kNoSuchFile, "No such file"},
      {"rmdir missing", [](Client& c, Context& x) { return c.rmdir(x, "missing"); }, &kNoSuchFile, "No such file"},
      {"rename missing", [](Client& c, Context& x) { return c.rename(x, "missing", "other"); }, &kNoSuchFile, "No such file"},
      {"setstat missing", [](Client& c, Context& x) { return c.setStat(x, "missing", Attrs().setPermissions(0600)); }, &kNoSuchFile, "No such file"},
      {"mkdir existing", [](Client& c, Context& x) { return c.mkdir(x, "full"); }, &kFailure, "Failure"},
      {"rmdir not empty", [](Client& c, Context& x) { return c.rmdir(x, "full"); }, &kFailure, "Failure"},
      {"exclusive open of existing", [](Client& c, Context& x) { return dropValue(c.open(x, "file", kOpenWrite | kOpenCreate | kOpenExclusive)); }, &kFailure, "Failure"},
      {"stat in closed dir", [](Client& c, Context& x) { return dropValue(c.stat(x, "closed/inside")); }, &kPermissionDenied, "Permission denied", true},
      {"list closed dir", [](Client& c, Context& x) { return dropValue(c.readDirAll(x, "closed")); }, &kPermissionDenied, "Permission denied", true},
      {"write read-only file", [](Client& c, Context& x) { return dropValue(c.open(x, "readonly", kOpenWrite)); }, &kPermissionDenied, "Permission denied", true},
      {"mkdir in sealed dir", [](Client& c, Context& x) { return c.mkdir(x, "sealed/new"); }, &kPermissionDenied, "Permission denied", true},
      {"create in sealed dir", [](Client& c, Context& x) { return dropValue(c.open(x, "sealed/new", kOpenWrite | kOpenCreate)); }, &kPermissionDenied, "Permission denied", true},
      {"give file to root", [](Client& c, Context& x) { return c.setStat(x, "file", Attrs().setOwner(0, 0)); }, &kPermissionDenied, "Permission denied", true},
  };
  for (const auto& tc : cases) {
    if (tc.needsPermissions && !permissionsApply()) continue;
    SCOPED_TRACE(tc.name);
    Status st = tc.op(*client_, *ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(*tc.identity)) << st.error().text();
    // Compared exactly, so the client may not add a prefix or the path to the server's message.
    EXPECT_EQ(st.error().text(), tc.text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sealed/new"));
}

TEST_F(ServerTest, ManyCallersAtOnce) {
  constexpr int kThreads = 8, kCalls = 100;
  // Sizes are 1, 11, 21 up to 71, so a reply handed to the wrong caller shows up as a wrong size.
  for (int i = 0; i < kThreads; ++i) writeLocalFile(dir_ / ("f" + std::to_string(i)), std::string(i * 10 + 1, 'x'));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = Context::background();
      for (int j = 0; j < kCalls; ++j) {
        // At equal j the eight threads ask for eight different files: thread 3 at j = 6 asks for
        // (3 + 6) % 8 = 1.
        const int f = (t + j) % kThreads;
        auto a = client_->stat(*ctx, "f" + std::to_string(f));
        if (!a.ok() || a->size != static_cast<std::uint64_t>(f * 10 + 1)) ++wrong;
        // Every tenth step adds a realPath, so replies of two kinds are in flight together.
        if (j % 10 == 0) {
          auto p = client_->realPath(*ctx, "f" + std::to_string(f));
          if (!p.ok() || *p != dir_ / ("f" + std::to_string(f))) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kv::sftp
