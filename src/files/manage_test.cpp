// Mkdir, Rename, Remove and Chmod against the real sftp-server: main paths, refusals before any
// request, the server's errors passed through, and a server that claims success without acting.
#include "files/manage.h"

#include "files/paths.h"
#include "files/test_support.h"

namespace kv::files {
namespace {

using testing::FilesTest;
using testing::permissionsApply;
using testing::readLocalFile;
using testing::SeenRequest;
using testing::statusReply;
using testing::writeLocalFile;
namespace wire = sftp::wire;

// The tests combine two views: what the operations report through the client, and what is really
// on the local disk behind the server.
class ManageTest : public FilesTest {
 protected:
  // The server answers every request of `type` with OK and does nothing.
  void fakeSuccess(std::uint8_t type) {
    // Returning nullopt lets a request go on to the real server, so the read-back lstat still sees
    // the true state.
    server_->setHook([type](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
      if (r.type == type) return statusReply(r.id);
      return std::nullopt;
    });
  }
  // An error the server itself gives for `st` (to compare pass-through texts).
  static std::string text(const Status& st) { return st.ok() ? "ok" : st.error().text(); }
};

TEST_F(ManageTest, PathRuleIsCheckedBeforeAnyRequest) {
  // Mkdir starts with a mkdir request and the other three with an lstat, so an unchanged sum shows
  // that no operation got past the path rule.
  const int before = server_->seen(wire::kLstat) + server_->seen(wire::kMkdir);
  for (const std::string bad : {"a/b/", "./a", "a//b", "/", ".", "../x", ""}) {
    EXPECT_EQ(text(Mkdir(*ctx_, *client_, bad)), "caminho do item remoto inválido") << bad;
    EXPECT_EQ(text(Remove(*ctx_, *client_, bad)), "caminho do item remoto inválido") << bad;
    EXPECT_EQ(text(Chmod(*ctx_, *client_, bad, 0644)), "caminho do item remoto inválido") << bad;
    EXPECT_EQ(text(Rename(*ctx_, *client_, bad, "ok")), "caminho do item remoto inválido") << bad;
    // Rename is tried with the bad path on each side, since both of its paths are checked before
    // the first lstat.
    EXPECT_EQ(text(Rename(*ctx_, *client_, "ok", bad)), "caminho do item remoto inválido") << bad;
  }
  EXPECT_EQ(server_->seen(wire::kLstat) + server_->seen(wire::kMkdir), before);
}

TEST_F(ManageTest, Mkdir) {
  mkdirLocal("a");
  // The parent "a" was made beforehand, because Mkdir creates one level only.
  EXPECT_TRUE(Mkdir(*ctx_, *client_, "a/b").ok());  // relative to the server's start directory
  EXPECT_TRUE(std::filesystem::is_directory(at("a/b")));
  EXPECT_TRUE(Mkdir(*ctx_, *client_, at("abs")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(at("abs")));

  // One level only, and an existing item is the server's refusal.
  auto noParent = Mkdir(*ctx_, *client_, "x/y");
  // The expected text comes from the same request made directly on the client, which shows that
  // the error passes through unchanged without fixing the server's wording.
  EXPECT_EQ(text(noParent), text(client_->mkdir(*ctx_, "x/y")));
  EXPECT_FALSE(existsLocal("x"));
  EXPECT_EQ(text(Mkdir(*ctx_, *client_, "a")), text(client_->mkdir(*ctx_, "a")));
  // Without this, the comparison above would also hold if both calls had succeeded.
  EXPECT_NE(text(Mkdir(*ctx_, *client_, "a")), "ok");

  fakeSuccess(wire::kMkdir);
  // The faked reply leaves nothing at "never", so the lstat after it fails and the creation stays
  // unconfirmed.
  EXPECT_EQ(text(Mkdir(*ctx_, *client_, "never")), "não foi possível confirmar a criação da pasta");
}

TEST_F(ManageTest, MkdirOverAFileIsNotConfirmedAsADirectory) {
  writeLocalFile(at("f"), "x");
  // The server says OK, and something is at the path, but it is not a directory.
  fakeSuccess(wire::kMkdir);
  // Here the lstat succeeds but reports a file, which is the other way to miss the confirmation.
  EXPECT_EQ(text(Mkdir(*ctx_, *client_, "f")), "não foi possível confirmar a criação da pasta");
}

TEST_F(ManageTest, RenameFilesDirectoriesAndLinksThemselves) {
  writeLocalFile(at("f"), "content");
  mkdirLocal("d");
  writeLocalFile(at("d/inner"), "i");
  writeLocalFile(at("target"), "t");
  symlinkLocal("target", "link");

  EXPECT_EQ(text(Rename(*ctx_, *client_, "f", "g")), "ok");
  EXPECT_EQ(readLocalFile(at("g")), "content");
  EXPECT_FALSE(existsLocal("f"));
  EXPECT_EQ(text(Rename(*ctx_, *client_, "d", "e")), "ok");
  // The directory moves with its contents in a single request.
  EXPECT_EQ(readLocalFile(at("e/inner")), "i");
  EXPECT_EQ(text(Rename(*ctx_, *client_, "link", "link2")), "ok");
  // The moved item is still a link, not a copy of what it points to.
  EXPECT_TRUE(S_ISLNK(localMode("link2")));
  EXPECT_EQ(readLocalFile(at("target")), "t");  // the target stays where it was
}

TEST_F(ManageTest, RenameRefusals) {
  writeLocalFile(at("a"), "A");
  writeLocalFile(at("b"), "B");
  symlinkLocal("nowhere", "dangling");
  fifoLocal("pipe");

  EXPECT_EQ(text(Rename(*ctx_, *client_, "a", "b")), "já existe um item nesse caminho");
  // The link's target does not exist, but the link itself occupies the path, so the rename is
  // refused as for a regular file.
  EXPECT_EQ(text(Rename(*ctx_, *client_, "a", "dangling")), "já existe um item nesse caminho");
  EXPECT_EQ(readLocalFile(at("b")), "B");
  // The type check comes before the check of the target, so a pipe is refused even though "pipe2"
  // is free.
  EXPECT_EQ(text(Rename(*ctx_, *client_, "pipe", "pipe2")), "tipo de item não compatível com renomeação");
  EXPECT_TRUE(existsLocal("pipe"));
  auto missing = Rename(*ctx_, *client_, "missing", "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(sftp::kNoSuchFile));
  // The absence check passes because nothing is at "nodir/c"; it is the rename request that the
  // server then refuses for lack of the parent.
  EXPECT_EQ(text(Rename(*ctx_, *client_, "a", "nodir/c")), text(client_->rename(*ctx_, "a", "nodir/c")));
  // After all the refusals the source is still in place and unchanged.
  EXPECT_EQ(readLocalFile(at("a")), "A");
}

TEST_F(ManageTest, RenameThatTheServerDidNotCarryOut) {
  writeLocalFile(at("a"), "A");
  fakeSuccess(wire::kRename);
  // Nothing was moved, so the lstat of "b" finds no item and the confirmation fails at its first
  // condition.
  EXPECT_EQ(text(Rename(*ctx_, *client_, "a", "b")), "não foi possível confirmar a renomeação");
  EXPECT_EQ(readLocalFile(at("a")), "A");
}

TEST_F(ManageTest, RenameWhoseTargetShowsAnotherType) {
  writeLocalFile(at("a"), "A");
  // The server answers OK but a directory appears at the target while the file stays.
  server_->setHook([this](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    // The directory is made only when the rename request arrives. Made earlier, it would trip the
    // absence check and the read-back would not be reached.
    if (r.type != wire::kRename) return std::nullopt;
    ::mkdir(at("b").c_str(), 0755);
    return statusReply(r.id);
  });
  // The target now exists, but as a directory where the source was a file, so the type comparison
  // fails.
  EXPECT_EQ(text(Rename(*ctx_, *client_, "a", "b")), "não foi possível confirmar a renomeação");
}

TEST_F(ManageTest, Remove) {
  writeLocalFile(at("f"), "x");
  writeLocalFile(at("target"), "t");
  symlinkLocal("target", "link");
  mkdirLocal("empty");
  mkdirLocal("full");
  writeLocalFile(at("full/keep"), "k");
  fifoLocal("pipe");

  EXPECT_EQ(text(Remove(*ctx_, *client_, "f")), "ok");
  EXPECT_FALSE(existsLocal("f"));
  EXPECT_EQ(text(Remove(*ctx_, *client_, "link")), "ok");
  EXPECT_FALSE(existsLocal("link"));
  // Removing the link must leave the file it points to alone.
  EXPECT_EQ(readLocalFile(at("target")), "t");
  EXPECT_EQ(text(Remove(*ctx_, *client_, "empty")), "ok");
  EXPECT_FALSE(existsLocal("empty"));

  // No recursion: the server's own refusal, nothing below touched.
  EXPECT_EQ(text(Remove(*ctx_, *client_, "full")), text(client_->rmdir(*ctx_, "full")));
  // Makes sure the equal texts above are a refusal, not two successes.
  EXPECT_NE(text(Remove(*ctx_, *client_, "full")), "ok");
  EXPECT_EQ(readLocalFile(at("full/keep")), "k");

  // A pipe is refused from its type alone, before a remove request is sent.
  EXPECT_EQ(text(Remove(*ctx_, *client_, "pipe")), "tipo de item não compatível com exclusão");
  EXPECT_TRUE(existsLocal("pipe"));
  auto missing = Remove(*ctx_, *client_, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(sftp::kNoSuchFile));
}

TEST_F(ManageTest, RemoveThatTheServerDidNotCarryOut) {
  writeLocalFile(at("f"), "x");
  mkdirLocal("d");
  // Files and directories are deleted by different requests, so each one is faked in turn.
  fakeSuccess(wire::kRemove);
  // The lstat after the faked reply still finds "f", which is what turns the server's OK into a
  // failure.
  EXPECT_EQ(text(Remove(*ctx_, *client_, "f")), "não foi possível confirmar a exclusão");
  EXPECT_TRUE(existsLocal("f"));
  fakeSuccess(wire::kRmdir);
  EXPECT_EQ(text(Remove(*ctx_, *client_, "d")), "não foi possível confirmar a exclusão");
  EXPECT_TRUE(existsLocal("d"));
}

TEST_F(ManageTest, ChmodSetsThePermissionBitsOnly) {
  writeLocalFile(at("f"), "x", 0600);
  ::chmod(at("f").c_str(), 04755);
  mkdirLocal("d", 0755);
  ::chmod(at("d").c_str(), 01777);

  struct Case {
    const char* path;
    std::uint64_t mode;
    mode_t want;  // the item's mode bits afterwards
  };
  // `want` includes the type bits: 0104511 is a regular file (0100000) with setuid (04000) and
  // 0511. Asking for 0 clears the nine permission bits and still leaves setuid.
  const Case cases[] = {
      {"f", 0511, 0104511},                                           // setuid survives
      {"f", 0777, 0104777}, {"f", 0, 0104000}, {"d", 0700, 0041700},  // sticky survives
      {"d", 0755, 0041755},
  };
  // The cases run in order on the same two items, so each starts from the bits the one before it
  // left; the special bits must survive every step.
  for (const auto& c : cases) {
    EXPECT_EQ(text(Chmod(*ctx_, *client_, c.path, c.mode)), "ok") << c.path << " " << std::oct << c.mode;
    // The mask keeps type, special and permission bits, so a lost setuid or sticky bit would show.
    EXPECT_EQ(localMode(c.path) & 0177777, c.want) << c.path << " " << std::oct << c.mode;
  }
}

TEST_F(ManageTest, ChmodRefusals) {
  writeLocalFile(at("f"), "x", 0644);
  writeLocalFile(at("target"), "t", 0600);
  symlinkLocal("target", "link");
  fifoLocal("pipe");

  // 512 and 01000 are the same number, the first one above 0777. ~0 is what a request value of -1
  // turns into, and 2^32 | 0644 would pass as 0644 if it were cut to 32 bits before the check.
  for (const std::uint64_t bad :
       {std::uint64_t{512}, std::uint64_t{01000}, ~std::uint64_t{0}, std::uint64_t{1} << 32 | 0644}) {
    EXPECT_EQ(text(Chmod(*ctx_, *client_, "f", bad)), "permissões inválidas; informe os bits octais de 000 a 777")
        << bad;
  }
  // None of the refused values changed the file.
  EXPECT_EQ(localMode("f") & 07777, 0644u);
  const std::string wrongType = "selecione um arquivo regular ou uma pasta para alterar permissões";
  // Asks for 0777 while the target has 0600, so a request that followed the link would be visible
  // in the target's mode.
  EXPECT_EQ(text(Chmod(*ctx_, *client_, "link", 0777)), wrongType);
  EXPECT_EQ(localMode("target") & 07777, 0600u);  // never followed
  EXPECT_EQ(text(Chmod(*ctx_, *client_, "pipe", 0600)), wrongType);
  // The mode is valid here, so the error is the one from the first lstat, passed through.
  auto missing = Chmod(*ctx_, *client_, "missing", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(sftp::kNoSuchFile));
}

TEST_F(ManageTest, ChmodThatTheServerDidNotCarryOut) {
  writeLocalFile(at("f"), "x", 0600);
  fakeSuccess(wire::kSetstat);
  // The read-back still shows 0600, which differs from the wanted 0644. The message names the
  // requested bits, not the ones found.
  EXPECT_EQ(text(Chmod(*ctx_, *client_, "f", 0644)), "não foi possível confirmar as permissões 644");
  // Shows the padding to three octal digits.
  EXPECT_EQ(text(Chmod(*ctx_, *client_, "f", 07)), "não foi possível confirmar as permissões 007");
  EXPECT_EQ(localMode("f") & 07777, 0600u);
}

TEST_F(ManageTest, ServerRefusalsPassThrough) {
  // Root is not held back by permission bits, so the refusals this test needs would not occur.
  if (!permissionsApply()) GTEST_SKIP() << "the server runs as root";
  mkdirLocal("locked", 0555);
  writeLocalFile(at("locked/f"), "x");
  // Taken from a direct request, so the comparison does not depend on the server's wording; the
  // assertion after it makes sure it really is a refusal.
  const std::string denied = text(client_->mkdir(*ctx_, "locked/new"));
  ASSERT_NE(denied, "ok");
  EXPECT_EQ(text(Mkdir(*ctx_, *client_, "locked/new")), denied);
  // Deleting needs write permission on the directory, which 0555 withholds. Looking the file up is
  // still allowed, so Remove gets as far as its request and returns that request's error.
  EXPECT_EQ(text(Remove(*ctx_, *client_, "locked/f")), text(client_->remove(*ctx_, "locked/f")));
  EXPECT_EQ(readLocalFile(at("locked/f")), "x");
}

}  // namespace
}  // namespace kv::files
