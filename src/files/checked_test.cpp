// ensureAbsent, regularRemote, the checked path walk and the checked read against the real
// sftp-server, including files that change at chosen moments of the read.
#include "files/checked.h"

#include <sys/time.h>

#include <thread>

#include "files/remote.h"
#include "files/test_support.h"

namespace kv::files {
namespace {

using testing::FilesTest;
using testing::nameReply;
using testing::permissionsApply;
using testing::SeenRequest;
using testing::writeLocalFile;
namespace wire = sftp::wire;

// Exercises the path walk, the checked read and two remote path checks through a live client, with
// a hook that sees requests on their way to the server. SetUp builds a small tree of one
// directory, one file and two links, which the tests extend as they need. A hook can answer a
// request itself, or return nullopt to let it through after changing a file or canceling the
// context at that moment. Many outcomes are compared as text, where success reads "ok".
std::string text(const Status& st) { return st.ok() ? "ok" : st.error().text(); }
template <class T>
std::string text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// A literal copy, so a change to the wording of kUnverified makes these tests fail.
const std::string kUnverifiedText = "não foi possível verificar os dados da comparação";

class CheckedTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    mkdirLocal("d");
    writeLocalFile(at("d/f"), "file content");
    // ld stands for a directory and lf for a file, which gives the walk a link in the middle of a
    // path as well as one at its end.
    symlinkLocal("d", "ld");
    symlinkLocal("d/f", "lf");
  }

  void setMtime(const std::string& name, long when) {
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(at(name).c_str(), times), 0);
  }

  // Clears `into` first, so one string can serve several reads. After a failed read it may hold
  // part of the file.
  Result<ComparisonItem> read(const std::string& path, std::int64_t limit, std::string& into) {
    into.clear();
    return readChecked(*ctx_, *client_, path, limit, [&into](std::string_view b) -> Status {
      into.append(b);
      return {};
    });
  }
};

TEST_F(CheckedTest, EnsureAbsentAndRegularRemote) {
  // The target does not exist, so a check that followed links would report this name as absent.
  // The table expects the link itself to count as an item.
  symlinkLocal("nowhere", "dangling");
  fifoLocal("pipe");
  struct Case {
    const char* name;
    const char* absent;   // ensureAbsent
    const char* regular;  // regularRemote
  };
  const Case cases[] = {
      {"d/f", "já existe um item nesse caminho", "ok"},
      {"d", "já existe um item nesse caminho", "selecione um arquivo regular"},
      {"lf", "já existe um item nesse caminho", "selecione um arquivo regular"},
      {"dangling", "já existe um item nesse caminho", "selecione um arquivo regular"},
      {"pipe", "já existe um item nesse caminho", "selecione um arquivo regular"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(ensureAbsent(*ctx_, *client_, c.name)), c.absent) << c.name;
    EXPECT_EQ(text(regularRemote(*ctx_, *client_, c.name)), c.regular) << c.name;
  }
  EXPECT_TRUE(ensureAbsent(*ctx_, *client_, "missing").ok());
  auto missing = regularRemote(*ctx_, *client_, "missing");
  ASSERT_FALSE(missing.ok());
  // The server's own error comes through here, not the text that asks for a regular file.
  EXPECT_TRUE(missing.error().is(sftp::kNoSuchFile));
  auto attrs = regularRemote(*ctx_, *client_, "d/f");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->size, 12u);

  if (permissionsApply()) {
    // "Cannot look" is not "absent".
    mkdirLocal("closed", 0);
    // Mode 0 removes search permission on the directory, so the server cannot tell whether x
    // exists.
    auto denied = ensureAbsent(*ctx_, *client_, "closed/x");
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(denied.error().is(sftp::kPermissionDenied)) << denied.error().text();
  }
}

TEST_F(CheckedTest, WalkAcceptsRealDirectoriesAndGivesTheFingerprint) {
  // Time and mode are fixed so that the whole fingerprint can be compared with literal values; its
  // size, 12, is the length of "file content".
  setMtime("d/f", 1700000000);
  ::chmod(at("d/f").c_str(), 0640);
  auto f = comparePath(*ctx_, *client_, at("d/f"), false);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(*f, (ComparisonItem{"f", "file", 12, 1700000000, 0640}));

  auto d = comparePath(*ctx_, *client_, at("d"), true);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->name, "d");
  EXPECT_EQ(d->kind, "directory");

  auto root = comparePath(*ctx_, *client_, "/", true);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root->name, "/");
  EXPECT_EQ(root->kind, "directory");
}

TEST_F(CheckedTest, WalkRefusesEverythingButAPlainAbsolutePath) {
  struct Case {
    std::string path;
    bool directory;
  };
  // Malformed paths fail before any request, the others at an lstat. In "ld/f" the walk stops at
  // ld, because lstat describes the link and not the directory behind it. The long path has 4097
  // bytes, one above the limit.
  const std::vector<Case> cases = {
      {"d/f", false},            // relative
      {at("d/f") + "/", false},  // trailing slash
      {at("d") + "/", true},
      {at("d//f"), false},  // not clean
      {at("d/./f"), false},
      {at("d/../d/f"), false},
      {at("ld/f"), false},  // through a link
      {at("ld"), true},
      {at("lf"), false},  // a link at the end
      {at("d"), false},   // directory where a file is expected
      {at("d/f"), true},  // and the other way round
      {at("missing"), false},
      {"/", false},
      {"", true},
      {std::string(at("d/f")).append(1, '\0'), false},
      {at("\xff"), false},  // not UTF-8
      {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(comparePath(*ctx_, *client_, c.path, c.directory)), kUnverifiedText) << c.path;
  }
}

TEST_F(CheckedTest, WalkDepthLimit) {
  // A directory whose path has exactly 96 slashes is walked; one level deeper is refused unseen.
  std::string path = dir_.path();
  // Each "/a" adds one slash, so the loop below stops at exactly 96 as long as the temporary
  // directory starts with no more than that.
  const auto slashes = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  while (slashes(path) < 96) path += "/a";
  // The deeper directory is created too, so its refusal cannot come from a missing item.
  std::filesystem::create_directories(path + "/a");
  ASSERT_EQ(slashes(path), 96);
  EXPECT_EQ(text(comparePath(*ctx_, *client_, path, true)), "ok");
  // An unchanged count after the second call shows that the depth was refused before the first
  // lstat.
  const int lstats = server_->seen(wire::kLstat);
  EXPECT_EQ(text(comparePath(*ctx_, *client_, path + "/a", true)), kUnverifiedText);
  EXPECT_EQ(server_->seen(wire::kLstat), lstats);
}

TEST_F(CheckedTest, WalkRequiresTheServersRealPathToMatch) {
  const std::string path = at("d/f");
  // Only REALPATH gets a false answer. Every lstat still reaches the server and succeeds, so the
  // final comparison is what fails.
  server_->setHook([&](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.type == wire::kRealpath) return nameReply(r.id, path + "x");
    return std::nullopt;
  });
  EXPECT_EQ(text(comparePath(*ctx_, *client_, path, false)), kUnverifiedText);
}

TEST_F(CheckedTest, WalkGivesTheContextsOwnError) {
  auto [ctx, cancel] = Context::withCancel(ctx_);
  cancel();
  // The path has to be well formed here: its shape is checked before the context, so a bad one
  // would give kUnverified despite the cancellation.
  auto r = comparePath(*ctx, *client_, at("d/f"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCanceled));
}

TEST_F(CheckedTest, ReadCopiesTheFileAndChecksTheLimit) {
  std::string got;
  auto f = read(at("d/f"), 12, got);  // exactly at the limit
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(got, "file content");
  EXPECT_EQ(f->size, 12);
  EXPECT_EQ(f->name, "f");

  const int opens = server_->seen(wire::kOpen);
  auto over = read(at("d/f"), 11, got);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(kComparisonLimit));
  EXPECT_EQ(over.error().text(), "limite da comparação excedido");
  EXPECT_EQ(server_->seen(wire::kOpen), opens);  // refused before opening

  writeLocalFile(at("d/empty"), "");
  // Size 0 is not above limit 0, so the file is opened and read with room for one byte, and none
  // must arrive.
  auto empty = read(at("d/empty"), 0, got);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(got, "");

  // This makes 3145745 bytes, an odd number, so no even chunk size divides it and the last chunk
  // is a partial one.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  writeLocalFile(at("d/big"), big);
  auto whole = read(at("d/big"), 8 * 1024 * 1024, got);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(handlesClosed());
}

TEST_F(CheckedTest, ReadNoticesAFileThatChanges) {
  struct Case {
    const char* name;
    std::uint8_t type;  // the request before which the file changes
    int nth;            // its n-th occurrence for the file (by path, or by any handle)
    std::function<void()> change;
  };
  // The file goes from 12 to 16 bytes before the first READ is served, so the extra byte that
  // readChecked asks for can arrive and spoil the count.
  const auto append = [this] { std::ofstream(at("d/f"), std::ios::app) << "more"; };
  const auto touch = [this] { setMtime("d/f", 1234567890); };
  const auto chmodFile = [this] { ::chmod(at("d/f").c_str(), 0600); };
  // A touch during the copy leaves the bytes right and is caught by the second fstat. The mode
  // change comes after both fstat calls, so only the second walk can see it.
  const std::vector<Case> cases = {
      {"grows while copied", wire::kRead, 1, append},
      {"touched while copied", wire::kRead, 1, touch},
      {"touched before the first look at the open file", wire::kFstat, 1, touch},
      {"touched before the second look at the open file", wire::kFstat, 2, touch},
      {"mode changed before the second walk looks at it", wire::kLstat, 2, chmodFile},
  };
  for (const auto& c : cases) {
    // Every case changes the file, so content, mode and time are put back before the next one.
    writeLocalFile(at("d/f"), "file content", 0644);
    setMtime("d/f", 1700000000);
    int count = 0;
    const std::string file = at("d/f");
    server_->setHook([&](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
      // READ and FSTAT name a handle and count whatever their argument. LSTAT counts only for the
      // file's own path, not for its parent directories, so its second occurrence belongs to the
      // second walk.
      const bool forFile = r.type == wire::kRead || r.type == wire::kFstat || r.arg == file;
      if (r.type == c.type && forFile && ++count == c.nth) c.change();
      return std::nullopt;
    });
    std::string got;
    EXPECT_EQ(text(read(file, 1024, got)), kUnverifiedText) << c.name;
    server_->setHook({});  // after this the proxy no longer touches `count`
    // Without this a case could pass for an unrelated failure, before its change was ever made.
    EXPECT_GE(count, c.nth) << c.name;
    EXPECT_TRUE(handlesClosed()) << c.name;
  }
}

TEST_F(CheckedTest, ReadPassesOpenErrorsAndCancellationThrough) {
  if (permissionsApply()) {
    // An lstat needs no permission on the file itself, so the walk succeeds and the open is what
    // gets refused.
    writeLocalFile(at("d/secret"), "s", 0);
    std::string got;
    auto denied = read(at("d/secret"), 1024, got);
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(denied.error().is(sftp::kPermissionDenied)) << denied.error().text();
  }

  auto [ctx, cancel] = Context::withCancel(ctx_);
  // The hook is still installed when the test body ends, so it holds its own copy of cancel and
  // not a reference to a local.
  server_->setHook([cancel = cancel](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.type == wire::kRead) cancel();
    return std::nullopt;
  });
  auto r = readChecked(*ctx, *client_, at("d/f"), 1024, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(r.ok());
  // The context ends during the copy, and its error takes precedence over kUnverified.
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();
  // The handle must be closed even though the context used for the CLOSE has already ended.
  EXPECT_TRUE(handlesClosed());
}

}  // namespace
}  // namespace kv::files
