// Uploads through the real sftp-server: new files and replacements (owner, group, mode and the
// special bits kept), every refusal, changes on either side caught at the step that must see
// them, cancellation, and never a temporary file left behind.
#include "files/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "files/transfer.h"
#include "files/transfer_testing.h"

namespace kv::files {
namespace {

using namespace testing;
using ::testing::IsEmpty;

// A source with no local file behind it, for tests that call upload() directly and so run without
// the local file's own check.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    n = std::min(n, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

// A check whose steps run the test's actions.
class ActionCheck final : public PublishCheck {
 public:
  // Either may stay empty. verify() approves in any case, so a failure in a test using this check
  // comes from upload() itself, after the action has changed something on the server.
  std::function<void()> onOverlap, onVerify;
  void overlap() override {
    if (onOverlap) onOverlap();
  }
  Status verify() override {
    if (onVerify) onVerify();
    return {};
  }
};

// Keeps the local files in a directory of their own, apart from the one the server writes to, so
// the search for leftovers looks only at what uploads created beside the destination.
class UploadTest : public FilesTest {
 protected:
  std::string local(std::string_view name) const { return local_ / name; }
  std::string makeLocal(std::string_view name, const std::string& data, mode_t mode = 0644) {
    writeLocalFile(local(name), data, mode);
    return local(name);
  }
  Status put(std::string_view name, const std::string& remote, bool overwrite, const Progress& p = {}) {
    return UploadWithProgress(*ctx_, *client_, local(name), remote, overwrite, p);
  }
  void expectNoTemporaryFiles() { EXPECT_THAT(leftovers(dir_.path()), IsEmpty()); }

  TempDir local_;
};

TEST_F(UploadTest, NewFileArrivesWithItsBytesModeAndProgress) {
  struct Case {
    std::size_t size;
    mode_t mode;
  };
  // An empty file, a single byte, and 3145735 bytes, which is seven past a round size and so ends
  // in a short piece. Each has its own mode, because a new destination takes the mode of the local
  // file.
  for (const Case& c : {Case{0, 0644}, Case{1, 0640}, Case{3 * 1024 * 1024 + 7, 0755}}) {
    SCOPED_TRACE(c.size);
    const std::string data = content(c.size, c.size);
    makeLocal("src", data, c.mode);
    // These uploads do not overwrite, so the file of the round before would make the next one
    // fail. Removing a file that does not exist, as in the first round, is no error.
    std::filesystem::remove(at("dst"));
    Recorder rec;
    ASSERT_TRUE(put("src", at("dst"), false, rec.callback()).ok());
    EXPECT_EQ(readLocalFile(at("dst")), data);
    EXPECT_EQ(statOf(at("dst")).st_mode & 07777, c.mode);
    const auto total = static_cast<std::int64_t>(c.size);
    // Stops the test here if reports are missing, since front() and back() need an element.
    ASSERT_GE(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports.front(), (Report{0, total, "copy"}));
    EXPECT_EQ(rec.reports.back(), (Report{total, total, "verify"}));
    // Checks the reports between the first and the last: still copying, and never going backwards.
    // The last one is left out because its phase is "verify".
    for (std::size_t i = 1; i + 1 < rec.reports.size(); ++i) {
      EXPECT_EQ(rec.reports[i].phase, "copy");
      EXPECT_LE(rec.reports[i - 1].done, rec.reports[i].done);
    }
    // With nothing to copy, only the opening report (0, 0, "copy") and the closing one (0, 0,
    // "verify") remain.
    if (c.size == 0) {
      EXPECT_EQ(rec.reports.size(), 2u);
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(UploadTest, RefusalsLeaveTheDestinationAsItWas) {
  writeLocalFile(at("existing"), "old");
  mkdirLocal("folder");
  symlinkLocal("existing", "link");
  makeLocal("src", "new bytes");
  std::filesystem::create_directory(local("localdir"));
  std::filesystem::create_symlink(local("src"), local("locallink"));
  struct Case {
    const char* name;
    std::string localName;
    std::string remote;
    bool overwrite;
    std::string message;
  };
  // Local paths are checked before remote ones, and a destination is examined without following
  // links, so "link" is refused although it leads to a regular file. "folder/.." is refused only
  // after cleaning has turned it into ".". For "nowhere/new" the lookup answers that there is no
  // such file, which upload() takes for a new destination; the error then comes from creating the
  // temporary file in a directory that is not there.
  const std::vector<Case> cases = {
      {"exists", "src", at("existing"), false, "destino remoto já existe"},
      {"directory", "src", at("folder"), true, "destino remoto não é arquivo regular"},
      {"link", "src", at("link"), true, "destino remoto não é arquivo regular"},
      {"root", "src", "/", true, "destino remoto inválido"},
      {"dot", "src", ".", false, "destino remoto inválido"},
      {"cleans to dot", "src", "folder/..", false, "destino remoto inválido"},
      {"dotdot", "src", "..", false, "destino remoto inválido"},
      {"no remote", "src", "", false, "origem e destino são obrigatórios"},
      {"no local", "", at("new"), false, "origem e destino são obrigatórios"},
      {"local directory", "localdir", at("new"), false, "selecione um arquivo local regular"},
      {"local link", "locallink", at("new"), false, "selecione um arquivo local regular"},
      {"local missing", "missing", at("new"), false, "lstat " + local("missing") + ": No such file or directory"},
      {"remote parent missing", "src", at("nowhere/new"), false, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty name must reach the upload as an empty path; joined to the directory it would no
    // longer be empty.
    const std::string localPath = c.localName.empty() ? "" : local(c.localName);
    auto st = UploadWithProgress(*ctx_, *client_, localPath, c.remote, c.overwrite, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(readLocalFile(at("existing")), "old");
    EXPECT_TRUE(std::filesystem::is_directory(at("folder")));
    EXPECT_TRUE(std::filesystem::is_symlink(at("link")));
    EXPECT_FALSE(existsLocal("new"));
    expectNoTemporaryFiles();
  }
  // upload() called directly does not pass the check for missing paths in UploadWithProgress, so
  // its own check of the cleaned destination has to refuse this one.
  StringReader empty("");
  auto st = upload(*ctx_, *client_, empty, "", false, 0644, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "destino remoto inválido");
}

TEST_F(UploadTest, OverwriteReplacesAtomicallyKeepingOwnerGroupAndMode) {
  // One plain mode, then setuid, setgid and sticky one at a time, then all three together. None
  // equals the local file's 0600, so a mode taken from the source instead of the old destination
  // would show.
  for (mode_t mode : {mode_t{0640}, mode_t{04754}, mode_t{02750}, mode_t{01700}, mode_t{07755}}) {
    SCOPED_TRACE(mode);
    writeLocalFile(at("dst"), "old contents", 0600);
    ASSERT_EQ(::chmod(at("dst").c_str(), mode), 0);
    // The link left by the round before has to go, or creating it again would throw.
    std::filesystem::remove(at("old-name"));
    // The second name keeps the old file alive after the replacement. Its contents can then still
    // be read, and its inode number cannot be given to the new file, which the comparison of inode
    // numbers below depends on.
    std::filesystem::create_hard_link(at("dst"), at("old-name"));
    const struct stat before = statOf(at("dst"));
    makeLocal("src", content(600 * 1024), 0600);

    ASSERT_TRUE(put("src", at("dst"), true).ok());
    const struct stat after = statOf(at("dst"));
    EXPECT_EQ(readLocalFile(at("dst")), content(600 * 1024));
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A new file took the name; the old one was never written to.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readLocalFile(at("old-name")), "old contents");
    expectNoTemporaryFiles();
  }
}

// Giving the file to root takes a privileged test process, while the server must run without that
// right, or its own change of owner would succeed. The upload gets as far as a complete temporary
// file and fails when that file should take owner 0, before any rename, so the destination keeps
// its bytes and its owner.
TEST_F(UploadTest, OwnerTheServerCannotGiveFailsBeforePublishing) {
  if (!sftp::testing::permissionsApply()) GTEST_SKIP() << "the server runs as root";
  writeLocalFile(at("dst"), "root's", 0666);
  ASSERT_EQ(::chown(at("dst").c_str(), 0, 0), 0);
  makeLocal("src", "new");
  auto st = put("src", at("dst"), true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "não foi possível preservar proprietário e grupo do destino: Permission denied");
  EXPECT_EQ(readLocalFile(at("dst")), "root's");
  EXPECT_EQ(statOf(at("dst")).st_uid, 0u);
  expectNoTemporaryFiles();
}

// The scripted server announces no extensions. The refusal must come right after the lookup of the
// destination, before a temporary file is opened, which the count of open requests proves.
TEST_F(UploadTest, ServerWithoutPosixRenameCannotReplace) {
  std::atomic<int> opens{0};
  sftp::testing::ScriptedServer server(
      sftp::testing::ScriptedServer::versionPacket(3, {}),
      [&](sftp::testing::ScriptedServer& s, std::uint8_t type, std::uint32_t id, sftp::wire::Reader&) {
        // Describes a regular file with owner and permissions, so the upload passes the checks for
        // type and metadata and reaches the one for the extension. Every other request is answered
        // with an error.
        if (type == sftp::wire::kLstat) {
          sftp::Attrs a;
          a.setSize(3).setOwner(1, 1).setPermissions(0100644);
          sftp::wire::Packet p(sftp::wire::kAttrs);
          p.attrs(a);
          s.send(std::move(p), id);
          return true;
        }
        if (type == sftp::wire::kOpen) ++opens;
        s.sendStatus(id, 4, "unexpected");
        return true;
      });
  auto client = sftp::Client::start(server.stream());
  ASSERT_TRUE(client.ok());
  makeLocal("src", "new");
  auto st = UploadWithProgress(*ctx_, **client, local("src"), "/srv/dst", true, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "o servidor não oferece substituição SFTP atômica");
  EXPECT_EQ(opens.load(), 0);  // nothing was created on the server
  (*client)->close();
}

// The single temporary file in the server's directory.
std::string temporaryIn(const TempDir& dir) {
  // A failed count is only recorded, because the fatal assertions of GoogleTest cannot be used in
  // a function that returns a value; the empty result then avoids front() on an empty list.
  auto names = leftovers(dir.path());
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? "" : dir / names.front();
}

TEST_F(UploadTest, ChangesOnTheServerAreCaughtWhereTheyMatter) {
  const std::string data = content(700 * 1024, 7);
  struct Case {
    const char* name;
    bool existing;
    std::function<void(ActionCheck&)> arrange;
    std::string message;
    bool published;  // the destination holds the new bytes even though the upload failed
  };
  // Each change is timed for one check. onOverlap runs when the temporary file is closed but not
  // yet read back; onVerify runs after the temporary file has passed and before the destination is
  // looked at a last time. A destination that appears then is left to the plain rename, which does
  // not replace an existing file. The other changes wait for the rename and must be caught by the
  // confirmation. In the last case `published` is false because no file is left to read.
  const std::vector<Case> cases = {
      {"temporary file changed after the copy", true,
       [this](ActionCheck& c) { c.onOverlap = [this] { std::ofstream(temporaryIn(dir_), std::ios::app) << "x"; }; },
       "integridade do arquivo remoto temporário não confirmada", false},
      {"destination mode changed before publishing", true,
       [this](ActionCheck& c) { c.onVerify = [this] { ::chmod(at("dst").c_str(), 0600); }; },
       "metadados do destino mudaram durante o envio: "
       "proprietário, grupo ou permissões do arquivo remoto divergentes",
       false},
      {"destination appeared before publishing", false,
       [this](ActionCheck& c) { c.onVerify = [this] { writeLocalFile(at("dst"), "old"); }; },
       "publicar destino remoto: Failure", false},
      {"destination rewritten after publishing", true,
       [this](ActionCheck&) {
         // The first request after the rename belongs to the confirmation, so the change is made
         // before the destination is digested.
         server_->setHook(afterPublish([this] {
           // Opened for reading and writing, the file is not truncated: one byte is replaced and
           // the size stays, so only the hash can tell the difference.
           std::fstream f(at("dst"), std::ios::in | std::ios::out | std::ios::binary);
           f.put('!');
         }));
       },
       "integridade do destino após publicação não confirmada", true},
      {"destination mode changed after publishing", true,
       [this](ActionCheck&) { server_->setHook(afterPublish([this] { ::chmod(at("dst").c_str(), 0604); })); },
       "metadados do destino após publicação não confirmados: "
       "proprietário, grupo ou permissões do arquivo remoto divergentes",
       true},
      {"destination removed after publishing", true,
       [this](ActionCheck&) { server_->setHook(afterPublish([this] { ::unlink(at("dst").c_str()); })); },
       "confirmação após publicação: No such file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(at("dst"));
    // An existing destination also decides the way of publishing: posix-rename if there is one, a
    // plain rename if not.
    if (c.existing) writeLocalFile(at("dst"), "old", 0644);
    ActionCheck check;
    c.arrange(check);
    StringReader source(data);
    auto st = upload(*ctx_, *client_, source, at("dst"), c.existing, 0644, &check);
    // The hook is taken away before the results are checked, so the next case starts without it.
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
    // After publishing, the bytes may have been altered by the case itself, so the test only asks
    // that they are no longer the old ones. Otherwise a destination that exists must still hold
    // "old", also the one that appeared during the upload.
    if (c.published) {
      EXPECT_NE(readLocalFile(at("dst")), "old");
    } else if (existsLocal("dst")) {
      EXPECT_EQ(readLocalFile(at("dst")), "old");
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(UploadTest, LocalChangesDuringTheUploadAreCaught) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Report&)> onReport;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"appended while sending",
       [](const std::string& path, const Report& r) {
         // By the first report the file has been opened and its size noted, so the added bytes
         // make the size differ when LocalCheck looks at the path again.
         if (r.phase == "copy" && r.done == 0) std::ofstream(path, std::ios::app) << "more";
       },
       "o arquivo local mudou durante o envio"},
      {"same size and time, other bytes",
       [](const std::string& path, const Report& r) {
         // This report comes when the source has been read to its end, and the second read of
         // LocalCheck starts only after the sending is done. The bytes sent are therefore the old
         // ones and the second read meets the new one.
         if (r.phase != "verify") return;
         // Noted before the write so that it can be put back: with the same file, size and time,
         // the comparison of attributes finds nothing and only the second digest can catch the
         // change.
         const auto t = std::filesystem::last_write_time(path);
         {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.put('!');
         }
         // The stream is closed by the end of the block above. Were it still open, its buffered
         // byte would be written later and move the time again.
         setModified(path, t);
       },
       "integridade do arquivo local não confirmada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("dst"), "old");
    const std::string path = makeLocal("src", content(900 * 1024, 3));
    Recorder rec;
    rec.on = [&](const Report& r) { c.onReport(path, r); };
    auto st = put("src", at("dst"), true, rec.callback());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(readLocalFile(at("dst")), "old");
    expectNoTemporaryFiles();
  }
}

TEST_F(UploadTest, CancellingLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::uint8_t request;  // cancel when the server is asked this ...
    int nth;               // ... for the nth time
  };
  // Eight megabytes take many write requests, so the third falls in the middle of the copy. The
  // upload sends no read request before the read-back, so the first one marks its start.
  for (const Case& c :
       {Case{"while copying", sftp::wire::kWrite, 3}, Case{"while reading back", sftp::wire::kRead, 1}}) {
    SCOPED_TRACE(c.name);
    writeLocalFile(at("dst"), "old");
    makeLocal("src", content(8 * 1024 * 1024, 5));
    // A child context for each round: cancelling it leaves the fixture's context usable for the
    // next one.
    auto [ctx, cancel] = Context::withCancel(ctx_);
    auto seen = std::make_shared<int>(0);
    // The hook holds `cancel` and the case by reference, so it must be removed before the round
    // ends. The counter is shared and lives as long as the hook.
    server_->setHook([&, seen](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
      if (r.type == c.request && ++*seen == c.nth) cancel();
      return std::nullopt;
    });
    auto st = UploadWithProgress(*ctx, *client_, local("src"), at("dst"), true, {});
    server_->setHook({});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kCanceled)) << st.error().text();
    EXPECT_EQ(readLocalFile(at("dst")), "old");
    // The upload's context has ended by now, so the temporary file can only be gone because its
    // removal runs on a detached context.
    expectNoTemporaryFiles();
  }
}

// The cancellation arrives with the first request after the rename. From there the confirmation
// runs on a background context, so the upload must still read the whole destination and report
// success; on the caller's context it would return an error for a file already replaced.
TEST_F(UploadTest, CancellingAfterThePublishDoesNotStopTheConfirmation) {
  writeLocalFile(at("dst"), "old");
  makeLocal("src", content(2 * 1024 * 1024, 9));
  auto [ctx, cancel] = Context::withCancel(ctx_);
  server_->setHook(afterPublish([&] { cancel(); }));
  auto st = UploadWithProgress(*ctx, *client_, local("src"), at("dst"), true, {});
  server_->setHook({});
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(readLocalFile(at("dst")), content(2 * 1024 * 1024, 9));
  expectNoTemporaryFiles();
}

}  // namespace
}  // namespace kv::files
