// Downloads from the real sftp-server: verified arrival as private files, every refusal, changes
// to the remote file or to the local copy caught, a destination that appears during the copy,
// cancellation and a lost server, and never a temporary file left behind.
#include "files/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/transfer_testing.h"

namespace kv::files {
namespace {

using namespace testing;
using ::testing::IsEmpty;

// The remote side lives in the base fixture's directory, reached with at(), and the local side in
// a directory of its own, reached with local(). The search for leftovers therefore looks at the
// download's side alone.
class DownloadTest : public FilesTest {
 protected:
  std::string local(std::string_view name) const { return local_ / name; }
  Status get(const std::string& remote, std::string_view name, bool overwrite, const Progress& p = {}) {
    return DownloadWithProgress(*ctx_, *client_, remote, local(name), overwrite, p);
  }
  void expectNoTemporaryFiles() { EXPECT_THAT(leftovers(local_.path()), IsEmpty()); }
  // The single temporary file beside the local destination.
  std::string temporary() {
    auto names = leftovers(local_.path());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : local(names.front());
  }

  TempDir local_;
};

TEST_F(DownloadTest, FileArrivesPrivateWithItsBytesAndProgress) {
  // An empty file, a single byte, and 3145735 bytes, a size that does not end on a round block, so
  // the last piece of the copy is a short one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const std::string data = content(size, size + 1);
    writeLocalFile(at("src"), data, 0644);
    // The download runs without overwrite, so the file from the previous round would make this one
    // fail with "destino local já existe".
    std::filesystem::remove(local("dst"));
    Recorder rec;
    ASSERT_TRUE(get(at("src"), "dst", false, rec.callback()).ok());
    EXPECT_EQ(readLocalFile(local("dst")), data);
    // The source is 0644: the local copy keeps the private mode of the temporary file and does not
    // take over the remote one.
    EXPECT_EQ(statOf(local("dst")).st_mode & 07777, 0600u);
    // When publishing falls back to a hard link, the file has two names until the temporary one is
    // removed. A count of 1 shows that this removal has happened.
    EXPECT_EQ(statOf(local("dst")).st_nlink, 1u);
    const auto total = static_cast<std::int64_t>(size);
    ASSERT_GE(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports.front(), (Report{0, total, "copy"}));
    EXPECT_EQ(rec.reports.back(), (Report{total, total, "verify"}));
    if (size == 0) {
      // With no bytes to count, nothing is reported between the opening copy report and the
      // closing verify report.
      EXPECT_EQ(rec.reports.size(), 2u);
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(DownloadTest, OverwriteReplacesTheLocalFileByRename) {
  writeLocalFile(at("src"), "new contents");
  writeLocalFile(local("dst"), "old contents");
  // The second name keeps hold of the old file. Writing into dst in place would change the
  // contents seen through old-name too; a rename only gives dst another file.
  std::filesystem::create_hard_link(local("dst"), local("old-name"));
  ASSERT_TRUE(get(at("src"), "dst", true).ok());
  EXPECT_EQ(readLocalFile(local("dst")), "new contents");
  EXPECT_EQ(readLocalFile(local("old-name")), "old contents");
  expectNoTemporaryFiles();
}

TEST_F(DownloadTest, RefusalsLeaveTheDestinationAsItWas) {
  writeLocalFile(at("src"), "remote");
  mkdirLocal("folder");
  symlinkLocal("src", "remote-link");
  writeLocalFile(local("existing"), "mine");
  std::filesystem::create_directory(local("dir"));
  std::filesystem::create_symlink(local("existing"), local("link"));
  struct Case {
    const char* name;
    std::string remote;
    std::string localPath;
    bool overwrite;
    std::string message;
  };
  // The expected messages also fix the order of the checks. A directory without overwrite is
  // reported as existing, not as irregular. A missing local folder passes the look at the
  // destination, since not found is fine there, and fails only when the temporary file is created
  // in it. The remote link is refused although it leads to a regular file.
  const std::vector<Case> cases = {
      {"exists", at("src"), local("existing"), false, "destino local já existe"},
      {"directory", at("src"), local("dir"), true, "destino local não é arquivo regular"},
      {"directory, no overwrite", at("src"), local("dir"), false, "destino local já existe"},
      {"link", at("src"), local("link"), true, "destino local não é arquivo regular"},
      {"remote directory", at("folder"), local("new"), false, "selecione um arquivo regular"},
      {"remote link", at("remote-link"), local("new"), false, "selecione um arquivo regular"},
      {"remote missing", at("missing"), local("new"), false, "No such file"},
      {"no remote", "", local("new"), false, "origem e destino são obrigatórios"},
      {"no local", at("src"), "", false, "origem e destino são obrigatórios"},
      {"local folder missing", at("src"), local("nowhere/new"), false,
       "open " + local("nowhere") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly because get would put the local directory in front of the path, and the case
    // with an empty local path would no longer be empty.
    auto st = DownloadWithProgress(*ctx_, *client_, c.remote, c.localPath, c.overwrite, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(readLocalFile(local("existing")), "mine");
    EXPECT_TRUE(std::filesystem::is_directory(local("dir")));
    EXPECT_TRUE(std::filesystem::is_symlink(local("link")));
    EXPECT_FALSE(std::filesystem::exists(local("new")));
    expectNoTemporaryFiles();
  }
}

// Opening for both reading and writing does not truncate, so the length stays the same and only a
// digest can reveal the change.
void overwriteFirstByte(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.put('!');
}

TEST_F(DownloadTest, ChangesDuringTheDownloadAreCaught) {
  struct Case {
    const char* name;
    std::function<void(const Report&)> onReport;
    std::string message;
  };
  // Each change hits a different check. Four bytes added at the start of the copy turn the
  // expected 1048579 into 1048583 and fail the size comparison. The verify report comes after that
  // comparison and before the second reads, so the two rewrites of equal length are left to the
  // digests. A destination that appears then is already past the first look at its name, and only
  // the publishing rename can refuse it.
  const std::vector<Case> cases = {
      {"remote file grew",
       [this](const Report& r) {
         // The unnamed stream is closed at the end of the statement, so the added bytes are in the
         // file before the callback returns.
         if (r.phase == "copy" && r.done == 0) std::ofstream(at("src"), std::ios::app) << "more";
       },
       "o arquivo remoto mudou durante o download"},
      {"remote file rewritten after the copy",
       [this](const Report& r) {
         if (r.phase == "verify") overwriteFirstByte(at("src"));
       },
       "integridade do download não confirmada"},
      {"local copy changed before its read-back",
       [this](const Report& r) {
         if (r.phase == "verify") overwriteFirstByte(temporary());
       },
       "integridade do download não confirmada"},
      {"destination appeared during the copy",
       [this](const Report& r) {
         if (r.phase == "verify") writeLocalFile(local("dst"), "appeared");
       },
       "publicar destino local: rename " + local("dst") + ": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("src"), content(1024 * 1024 + 3, 11));
    std::filesystem::remove(local("dst"));
    Recorder rec;
    rec.on = c.onReport;
    auto st = get(at("src"), "dst", false, rec.callback());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
    // Only the last case creates dst, and what somebody else put there must survive the refused
    // publication.
    if (std::filesystem::exists(local("dst"))) {
      EXPECT_EQ(readLocalFile(local("dst")), "appeared");
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(DownloadTest, CancellingLeavesNothingBehind) {
  struct Case {
    const char* name;
    int opens;  // cancel at the first READ after this many OPENs:
  };            // 1 = the copy, 2 = the second read of the remote file
  for (const Case& c : {Case{"while copying", 1}, Case{"while reading again", 2}}) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("src"), content(8 * 1024 * 1024, 13));
    auto [ctx, cancel] = Context::withCancel(ctx_);
    auto opens = std::make_shared<int>(0);
    server_->setHook([&, opens](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
      // The count rises before the READ test, so with opens at 2 the reads of the copy see 1 and
      // go through; the first read of the second pass cancels.
      if (r.type == sftp::wire::kOpen) ++*opens;
      if (r.type == sftp::wire::kRead && *opens == c.opens) cancel();
      return std::nullopt;
    });
    auto st = DownloadWithProgress(*ctx, *client_, at("src"), local("dst"), false, {});
    // The hook refers to cancel and to the case of this round, so it is taken out before they go
    // out of scope.
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kCanceled)) << st.error().text();
    EXPECT_FALSE(std::filesystem::exists(local("dst")));
    expectNoTemporaryFiles();
  }
}

TEST(DownloadLostServer, EndsWithAnErrorAndNothingLeft) {
  TempDir remote, local;
  writeLocalFile(remote / "src", content(4 * 1024 * 1024, 17));
  ServerProcess server(remote.path());
  auto client = sftp::Client::start(server.stream());
  ASSERT_TRUE(client.ok());
  Recorder rec;
  rec.on = [&](const Report& r) {
    // The report with nothing done yet comes first, so the server dies before the 4 MiB have been
    // copied, and the error has to come from the broken connection.
    if (r.done == 0) server.kill();
  };
  auto ctx = Context::background();
  auto st = DownloadWithProgress(*ctx, **client, remote / "src", local / "dst", false, rec.callback());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(sftp::kConnectionLost)) << st.error().text();
  EXPECT_THAT(leftovers(local.path()), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(local / "dst"));
  (*client)->close();
}

}  // namespace
}  // namespace kv::files
