// Resumable downloads from the real sftp-server: the phases of a fresh download, a stop (server
// failure or cancellation) that keeps the bytes and a continuation from them, every change to the
// remote file, the partial data and the destination caught while stopped or while finishing,
// refusals at the start, and never a named partial file or a leaked descriptor.
#include "files/resumable.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "files/transfer_testing.h"

namespace kv::files {
namespace {

using namespace testing;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

using Reply = std::optional<std::vector<std::uint8_t>>;

// Runs PartialDownload against the fixture's live server, with hooks that count OPEN and READ
// requests so that a failure, a cancellation or a file change lands at a known point. The remote
// file sits in the fixture's directory and the destination in a separate temporary one. In a fresh
// download the first OPEN serves the digest of the prepare phase, the second the copy and the
// third the final re-read, and the hook arguments rest on that order. The stopping tests call
// Download twice on one object, and descriptor counts on both sides show what is still held.
std::size_t openFds() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, equally in each call, so only the difference
  // between two calls means something.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A hook that counts OPEN requests and, once `opens` of them went by, hands the `reads`-th READ
// after them to `action` (which may answer it instead of the server).
Hook onRead(int opens, int reads, std::function<Reply(const SeenRequest&)> action) {
  // The counters are shared because std::function may copy the lambda, and every copy has to
  // advance the same count.
  auto seenOpens = std::make_shared<int>(0);
  auto seenReads = std::make_shared<int>(0);
  return [=](const SeenRequest& r) -> Reply {
    if (r.type == sftp::wire::kOpen) ++*seenOpens;
    // The order of the tests matters: READs are counted only once enough OPENs went by. With (2,
    // 3) the digest's READs are ignored and the third READ after the second OPEN triggers.
    // Equality makes it fire once; later READs pass.
    if (r.type == sftp::wire::kRead && *seenOpens >= opens && ++*seenReads == reads) return action(r);
    return std::nullopt;
  };
}

// A hook that runs `action` before the `n`-th OPEN reaches the server.
Hook onOpen(int n, std::function<void()> action) {
  auto seen = std::make_shared<int>(0);
  return [=](const SeenRequest& r) -> Reply {
    // Runs on the proxy's thread before the OPEN is forwarded, so the server opens the file as the
    // action left it. The proxy holds its mutex meanwhile, so an action that called setHook or
    // seen would deadlock.
    if (r.type == sftp::wire::kOpen && ++*seen == n) action();
    return std::nullopt;
  };
}

Reply failure(const SeenRequest& r) { return statusReply(r.id, 4, "injected failure"); }

// Rewrites the byte at `at` of `path`, keeping its size and modification time.
void alterKeepingTime(const std::string& path, std::size_t at) {
  // Taken before the write, which moves the modification time.
  struct stat before = statOf(path);
  std::string data = readLocalFile(path);
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  // Opened without O_TRUNC, so the size and all other bytes stay.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data() + at, 1, static_cast<off_t>(at)), 1);
  // Restored after the write, so that size and time agree with the old file and only the content
  // gives the change away.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

class ResumableTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    fs::create_directory(dest());
    data_ = content(kSize, 7);
    writeLocalFile(at("src"), data_, 0644);
  }

  // An odd length, 3145739 bytes, so the file does not end on a power-of-two block boundary.
  static constexpr std::size_t kSize = 3 * 1024 * 1024 + 11;

  std::string dest() const { return local_ / "d"; }
  std::string dest(std::string_view name) const { return dest() + "/" + std::string(name); }

  Status get(PartialDownload& d, const Progress& p = {}, const std::string& name = "out") {
    return d.Download(*ctx_, *client_, at("src"), dest(name), p);
  }

  // Starts a download that the server's failure of a READ stops after some bytes arrived.
  void startAndStop(PartialDownload& d) {
    // Lets the digest's OPEN pass, then fails the third READ after the copy's OPEN. The assertions
    // below make sure the stop fell strictly inside the file.
    server_->setHook(onRead(2, 3, failure));
    Status st = get(d);
    // Removed before returning, so the continuation talks to the server undisturbed.
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    ASSERT_EQ(st.error().text(), "injected failure");
    ASSERT_GT(d.copied(), 0);
    ASSERT_LT(d.copied(), d.total());
  }

  // Also called while a published or planted "out" exists, so leftovers has to pass over such
  // final names.
  void expectNothingNamed() {
    EXPECT_THAT(leftovers(dest()), IsEmpty());
    EXPECT_THAT(leftovers(local_.path()), IsEmpty());
  }

  TempDir local_;
  std::string data_;
};

TEST_F(ResumableTest, FreshDownloadPreparesCopiesAndPublishesPrivately) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kSize}) {
    SCOPED_TRACE(size);
    const std::string data = content(size, size + 3);
    writeLocalFile(at("src"), data, 0644);
    // Publishing never replaces a name, so the file of the previous round would make this one
    // fail.
    fs::remove(dest("out"));
    const std::size_t fds = openFds();
    PartialDownload d;
    Recorder rec;
    std::vector<std::string> seenDuring;
    // Looks into the destination directory at every progress report, which would catch a partial
    // file that has a name only for a while.
    rec.on = [&](const Report&) {
      for (auto& n : leftovers(dest())) seenDuring.push_back(n);
    };
    ASSERT_TRUE(get(d, rec.callback()).ok());
    EXPECT_EQ(readLocalFile(dest("out")), data);
    // The source is 0644, so 0600 shows that the remote mode is not carried over to the published
    // file.
    EXPECT_EQ(statOf(dest("out")).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(dest("out")).st_nlink, 1u);
    EXPECT_THAT(seenDuring, IsEmpty());
    expectNothingNamed();

    const auto total = static_cast<std::int64_t>(size);
    // At least prepare at 0, prepare at total, copy at 0 and verify at total. For the empty file
    // each of these reads 0 of 0.
    ASSERT_GE(rec.reports.size(), 4u);
    EXPECT_EQ(rec.reports.front(), (Report{0, total, "prepare"}));
    const auto copyStart = std::find(rec.reports.begin(), rec.reports.end(), Report{0, total, "copy"});
    ASSERT_NE(copyStart, rec.reports.end());
    // Stepping back is valid because the first report was just shown to be a prepare one, so
    // copyStart is not the beginning.
    EXPECT_EQ(*(copyStart - 1), (Report{total, total, "prepare"}));
    for (auto it = rec.reports.begin(); it != copyStart; ++it) EXPECT_EQ(it->phase, "prepare");
    EXPECT_EQ(rec.reports.back(), (Report{total, total, "verify"}));

    // Closed by hand, since the destructor would run only after the descriptors are counted.
    d.Close();
    EXPECT_EQ(openFds(), fds);
    EXPECT_TRUE(handlesClosed());
  }
}

TEST_F(ResumableTest, StopKeepsTheBytesAndTheContinuationGoesOnFromThem) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& c : {Case{"server failure", false}, Case{"cancellation", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dest("out"));
    const std::size_t fds = openFds();
    PartialDownload d;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The init-capture copies cancel because it is a structured binding, which C++17 lambdas
    // cannot capture directly.
    server_->setHook(onRead(2, 3, [&, cancel = cancel](const SeenRequest& r) -> Reply {
      if (!c.cancel) return failure(r);
      // Cancels while the READ is on its way and still forwards it, so the server answers normally
      // and the stop comes from the context alone.
      cancel();
      return std::nullopt;
    }));
    Status st = d.Download(*ctx, *client_, at("src"), dest("out"), {});
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().is(kCanceled), c.cancel) << st.error().text();
    EXPECT_LT(d.copied(), d.total());
    // A cancellation may win before any byte is kept, so only the server failure promises a
    // non-empty part.
    if (!c.cancel) {
      EXPECT_GT(d.copied(), 0);
    }
    // The held bytes live in an open file that no name leads to.
    EXPECT_FALSE(fs::exists(dest("out")));
    expectNothingNamed();
    struct stat partial {};
    ASSERT_EQ(::fstat(static_cast<int>(d.partialHandle()), &partial), 0);
    EXPECT_EQ(partial.st_nlink, 0u);
    EXPECT_EQ(partial.st_mode & 07777, 0600u);
    // The file holds exactly the counted bytes, with no tail beyond the point where the
    // continuation starts.
    EXPECT_EQ(partial.st_size, d.copied());
    // One descriptor more than before: the partial file stays open, the destination directory does
    // not.
    EXPECT_EQ(openFds(), fds + 1);

    const std::int64_t held = d.copied();
    Recorder rec;
    // get uses the fixture's own context, so the cancelled one does not reach the continuation.
    ASSERT_TRUE(get(d, rec.callback()).ok());
    EXPECT_EQ(readLocalFile(dest("out")), data_);
    ASSERT_GE(rec.reports.size(), 2u);
    // The continuation reports from the held offset, not from 0, and goes straight to the copy
    // phase.
    EXPECT_EQ(rec.reports.front(), (Report{held, static_cast<std::int64_t>(kSize), "copy"}));
    EXPECT_EQ(rec.reports.back(),
              (Report{static_cast<std::int64_t>(kSize), static_cast<std::int64_t>(kSize), "verify"}));
    for (const auto& r : rec.reports) EXPECT_NE(r.phase, "prepare");
    expectNothingNamed();
    d.Close();
    EXPECT_EQ(openFds(), fds);
    EXPECT_TRUE(handlesClosed());
  }
}

TEST_F(ResumableTest, ChangesWhileStoppedEndTheDownload) {
  struct Case {
    const char* name;
    std::function<void(PartialDownload&)> change;
    std::string requested = "out";
    std::string expectAtDestination = "";  // what the destination name holds afterwards ("" = nothing)
  };
  const std::vector<Case> cases = {
      {"remote bytes after the held ones, size and time kept", [&](auto&) { alterKeepingTime(at("src"), kSize - 1); }},
      {"remote bytes already held, size and time kept", [&](auto&) { alterKeepingTime(at("src"), 0); }},
      {"remote modification time only",
       [&](auto&) { setModified(at("src"), fs::last_write_time(at("src")) + std::chrono::seconds(10)); }},
      {"remote mode only", [&](auto&) { ::chmod(at("src").c_str(), 0640); }},
      {"remote path becomes a link to the same bytes",
       [&](auto&) {
         // The link leads to the same inode, so size, time and digest all still match and only the
         // path check can refuse.
         fs::rename(at("src"), at("src2"));
         fs::create_symlink(at("src2"), at("src"));
       }},
      {"destination name taken", [&](auto&) { writeLocalFile(dest("out"), "intruder"); }, "out", "intruder"},
      {"destination directory replaced",
       [&](auto&) {
         // The old directory is renamed, not deleted, so the new one cannot receive its inode
         // number and look the same.
         fs::rename(dest(), local_ / "d-old");
         fs::create_directory(dest());
       }},
      {"destination directory becomes a link to itself",
       [&](auto&) {
         // Following the link reaches the very same directory, so comparing identities would not
         // be enough; the link itself has to be noticed.
         fs::rename(dest(), local_ / "d-old");
         fs::create_directory_symlink(local_ / "d-old", dest());
       }},
      {"partial data altered",
       [&](PartialDownload& d) {
         // The partial file has no name, so it is reopened through /proc. The new descriptor has
         // its own offset and leaves the download's handle where it was.
         const std::string path = "/proc/self/fd/" + std::to_string(d.partialHandle());
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "!", 1, 0), 1);
         ::close(fd);
       }},
      {"another destination asked for", [&](auto&) {}, "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("src"), data_, 0644);
    PartialDownload d;
    // An ASSERT inside the helper leaves only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(startAndStop(d));
    c.change(d);
    Status st = get(d, {}, c.requested);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "A origem ou o destino da transferência mudou.");
    EXPECT_TRUE(st.error().is(kTransferChanged));
    if (c.expectAtDestination.empty()) {
      EXPECT_FALSE(fs::exists(dest("out")));
      EXPECT_FALSE(fs::exists(dest("elsewhere")));
    } else {
      EXPECT_EQ(readLocalFile(dest("out")), c.expectAtDestination);
    }
    expectNothingNamed();
    d.Close();
    std::error_code ec;
    if (fs::is_symlink(dest()) || fs::exists(local_ / "d-old")) {
      // Removes the link or the empty replacement, not what a link points to; the renamed original
      // goes next.
      fs::remove(dest(), ec);
      fs::remove_all(local_ / "d-old", ec);
    }
    fs::remove_all(dest(), ec);
    fs::create_directory(dest());
    // The source may now be a link or have another mode, so it is removed before the next round
    // writes it afresh.
    fs::remove(at("src"), ec);
    fs::remove(at("src2"), ec);
    EXPECT_TRUE(handlesClosed());
  }
}

TEST_F(ResumableTest, ChangesWhileFinishingEndTheDownload) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expectAtDestination;
  };
  const std::vector<Case> cases = {
      {"destination name taken", [&] { writeLocalFile(dest("out"), "intruder"); }, "intruder"},
      {"remote bytes changed, size and time kept", [&] { alterKeepingTime(at("src"), kSize / 2); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("src"), data_, 0644);
    fs::remove(dest("out"));
    PartialDownload d;
    // The third open is the last re-read of the remote file, after every byte arrived.
    server_->setHook(onOpen(3, c.change));
    // A single uninterrupted call: the change arrives when all bytes are already held, so the
    // checks at the end have to find it.
    Status st = get(d);
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kTransferChanged)) << st.error().text();
    if (c.expectAtDestination.empty()) {
      EXPECT_FALSE(fs::exists(dest("out")));
    } else {
      // The planted file keeps its content, so the failed publish did not overwrite it.
      EXPECT_EQ(readLocalFile(dest("out")), c.expectAtDestination);
    }
    expectNothingNamed();
  }
}

TEST_F(ResumableTest, StartRefusals) {
  mkdirLocal("folder");
  symlinkLocal(at("src"), "link");
  writeLocalFile(dest("taken"), "mine");
  // This path is clean and leads to a real directory, so only the check for links can refuse it.
  fs::create_directory_symlink(dest(), local_ / "via-link");
  struct Case {
    const char* name;
    std::string remote;
    std::string local;
    const Error& error;
  };
  // Unusable paths and sources give kCannotResume; a destination that is taken or reached through
  // a link gives kTransferChanged, even on a first call.
  const std::vector<Case> cases = {
      {"relative remote", "src", dest("out"), kCannotResume},
      {"remote not clean", at("folder") + "/../src", dest("out"), kCannotResume},
      {"relative local", at("src"), "d/out", kCannotResume},
      {"local not clean", at("src"), dest() + "/./out", kCannotResume},
      {"local names a directory", at("src"), dest() + "/", kCannotResume},
      {"remote directory", at("folder"), dest("out"), kCannotResume},
      {"remote missing", at("missing"), dest("out"), kCannotResume},
      {"remote link", at("link"), dest("out"), kCannotResume},
      {"destination exists", at("src"), dest("taken"), kTransferChanged},
      {"destination directory through a link", at("src"), local_ / "via-link/out", kTransferChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialDownload d;
    Status st = d.Download(*ctx_, *client_, c.remote, c.local, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error.text());
    EXPECT_TRUE(st.error().is(c.error));
    // A refused start leaves no partial file open.
    EXPECT_EQ(d.partialHandle(), platform::kNoHandle);
    EXPECT_FALSE(fs::exists(dest("out")));
    EXPECT_EQ(readLocalFile(dest("taken")), "mine");
    expectNothingNamed();
  }
  EXPECT_TRUE(handlesClosed());
}

}  // namespace
}  // namespace kv::files
