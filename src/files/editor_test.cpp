// The editor against the real sftp-server and a private local editor directory: the files of an
// edit and their protection, the remote text's limits, tampered edit files, the listing, binding
// to another session, and saves with a conflict caught before the upload and inside it.
#include "files/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "files/transfer_testing.h"

namespace kv::files {
namespace {

namespace fs = std::filesystem;
namespace wire = sftp::wire;
using testing::FilesTest;
using ::testing::IsEmpty;
using testing::leftovers;
using testing::readLocalFile;
using testing::SeenRequest;
using testing::statOf;
using testing::writeLocalFile;

// Reduces an outcome to one string so that a single EXPECT_EQ covers both success and the exact
// error text, and a mismatch prints the real error.
template <class T>
std::string text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}
std::string text(const Status& st) { return st.ok() ? "ok" : st.error().text(); }

// Binary mode keeps the bytes exact for digest and content checks. A file that can't be opened
// reads as an empty string, so a missing file shows up as a content mismatch.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Writes straight into the existing file, going round the editor's rename and its checks. The
// tests use it to tamper with local edit files and to play another writer on the remote side.
void spill(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Names starting with ".edit-" (the editor's temporary files) in `dir`.
std::vector<std::string> editTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.path().filename().string().rfind(".edit-", 0) == 0) out.push_back(e.path().filename());
  }
  return out;
}

// Fills the identity and destination fields, including one jump host, so that the rebind test can
// alter them one at a time and know which one caused the refusal.
store::Profile profile() {
  store::Profile p;
  p.id = "prof-1";
  p.kind = "sftp";
  p.host = "files.example";
  p.user = "ana";
  p.port = 22;
  p.keyPath = "/keys/ana";
  p.jumpHosts = {{"jump.example", "j", 2222, "/keys/j"}};
  p.jumpHostsSet = true;
  return p;
}

const std::string kSession = "5e551000-0000-4000-8000-000000000001";
const std::string kNewSession = "5e551000-0000-4000-8000-000000000002";

// Adds a private local directory and an Editor to the server, client and context that FilesTest
// provides. Files named through at() are the remote side; those under local_ are the editor's own.
class EditorTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    // The process id and test name keep tests that run at the same time out of each other's
    // directories. The removal below clears what an earlier run with the same id may have left.
    local_ = fs::path(::testing::TempDir()) / ("kv-edits-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
    fs::create_directory(local_);
    // The "edits" directory is deliberately not created here: Open has to make it with mode 0700,
    // and List has to cope with its absence.
    editor_.emplace(local_ + "/edits");
  }
  void TearDown() override {
    fs::remove_all(local_);
    FilesTest::TearDown();
  }

  Result<Editor::Opened> open(const std::string& name) {
    return editor_->Open(*ctx_, *client_, kSession, at(name), profile());
  }
  // Creates the remote file and opens it in one step. It returns a value, so the fatal ASSERT
  // macros can't be used; on failure the test is marked failed and goes on with an empty Edit.
  Edit opened(const std::string& name, const std::string& content, mode_t mode = 0644) {
    writeLocalFile(at(name), content, mode);
    auto o = open(name);
    EXPECT_TRUE(o.ok()) << text(o);
    return o.ok() ? o->edit : Edit{};
  }
  std::string file(const Edit& e, const std::string& name) const { return editor_->editDir(e.id) + "/" + name; }

  std::string local_;
  std::optional<Editor> editor_;
};

TEST(EditorFiles, DigestAndAtomicWrite) {
  // The well-known SHA-256 results for "abc" and for empty input, which pin both the algorithm and
  // the lower-case hexadecimal form.
  EXPECT_EQ(byteDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(byteDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::string dir = fs::path(::testing::TempDir()) / ("kv-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  // The old content is longer than the new, so an overwrite in place without truncation would
  // leave a tail. Its mode 0644 also differs from the 0600 expected later, which tells a replaced
  // file from a rewritten one.
  spill(dir + "/f", "old and longer");
  ::chmod((dir + "/f").c_str(), 0644);
  ASSERT_TRUE(atomicWrite(dir, "f", "new").ok());
  EXPECT_EQ(slurp(dir + "/f"), "new");
  EXPECT_EQ(statOf(dir + "/f").st_mode & 07777, 0600u);  // a new private file took the name
  EXPECT_THAT(editTemps(dir), IsEmpty());

  // Renaming onto a directory fails: the error comes back and the temporary name is gone.
  fs::create_directory(dir + "/taken");
  EXPECT_FALSE(atomicWrite(dir, "taken", "x").ok());
  EXPECT_THAT(editTemps(dir), IsEmpty());
  // Here the directory itself is missing, so the call fails before there is any temporary file to
  // rename.
  EXPECT_FALSE(atomicWrite(dir + "/missing", "f", "x").ok());
  fs::remove_all(dir);
}

TEST_F(EditorTest, OpenWritesAPrivateEdit) {
  // The text holds a two-byte UTF-8 character, and 0640 is neither the helper's default mode nor
  // the private 0600, so a mode taken from the wrong place would show.
  writeLocalFile(at("notes.txt"), "olá\n", 0640);
  auto o = open("notes.txt");
  ASSERT_TRUE(o.ok()) << text(o);
  EXPECT_EQ(o->text, "olá\n");
  const Edit& e = o->edit;
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.session, kSession);
  EXPECT_EQ(e.profile, profile());
  EXPECT_EQ(e.remotePath, at("notes.txt"));
  EXPECT_EQ(e.originalHash, byteDigest("olá\n"));
  EXPECT_EQ(e.mode, 0640u);
  EXPECT_THAT(e.updated, ::testing::MatchesRegex(
                             "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));

  const std::string dir = editor_->editDir(e.id);
  EXPECT_EQ(statOf(local_ + "/edits").st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(dir).st_mode & 0777, 0700u);
  for (const char* name : {"original.txt", "draft.txt", "edit.json"}) {
    EXPECT_EQ(statOf(dir + "/" + name).st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(slurp(dir + "/original.txt"), "olá\n");
  EXPECT_EQ(slurp(dir + "/draft.txt"), "olá\n");
  const std::string meta = slurp(dir + "/edit.json");
  // Matching at position 0 pins the order of the first keys. The next check pins the rest, and the
  // profile's own members between them are left open. The mode is written in decimal: 0640 is 6*64
  // + 4*8 = 416.
  EXPECT_EQ(meta.rfind("{\"editID\":\"" + e.id + "\",\"session\":\"" + kSession + "\",\"profile\":{", 0), 0u) << meta;
  EXPECT_NE(meta.find("},\"remotePath\":\"" + at("notes.txt") + "\",\"originalHash\":\"" + e.originalHash +
                      "\",\"updated\":\"" + e.updated + "\",\"mode\":416}"),
            std::string::npos)
      << meta;
  EXPECT_THAT(editTemps(dir), IsEmpty());

  auto loaded = editor_->Load(e.id);
  ASSERT_TRUE(loaded.ok()) << text(loaded);
  EXPECT_EQ(*loaded, e);
  EXPECT_EQ(text(editor_->Draft(e)), "ok");
  EXPECT_EQ(editor_->Original(e), std::optional<std::string>("olá\n"));
}

TEST_F(EditorTest, RemoteTextLimits) {
  mkdirLocal("dir");
  // The link points at a file that the first case creates and opens successfully, so its refusal
  // comes from being a link and not from a bad target.
  symlinkLocal("exact.txt", "link.txt");
  struct Case {
    std::string name;
    std::string content;  // empty: made above
    std::string want;
  };
  // The limit is inclusive: 262144 bytes open and 262145 do not. The NUL case passes its length
  // explicitly because a string built from the bare literal would end at the NUL. The lone byte e1
  // starts a UTF-8 sequence that never continues.
  const std::vector<Case> cases = {
      {"exact.txt", std::string(kMaxEditorText, 'a'), "ok"},
      {"empty.txt", "", "ok"},
      {"over.txt", std::string(kMaxEditorText + 1, 'a'), "arquivo acima do limite do editor de texto"},
      {"nul.txt", std::string("a\0b", 3), "arquivo binário não suportado pelo editor"},
      {"latin1.txt", "ol\xe1", "arquivo não codificado em UTF-8"},
      {"dir", "", "selecione um arquivo regular"},
      {"link.txt", "", "selecione um arquivo regular"},
  };
  for (const auto& c : cases) {
    // "dir" and "link.txt" already exist and must not be written to, so empty content means "skip"
    // except for the file that is meant to be empty.
    if (!c.content.empty() || c.name == "empty.txt") writeLocalFile(at(c.name), c.content);
    EXPECT_EQ(text(open(c.name)), c.want) << c.name;
  }
  // Only failure is required, as the wording for a missing file isn't fixed by this test.
  EXPECT_FALSE(open("absent.txt").ok());
  // Only the two files that opened left edits behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_ + "/edits"), fs::directory_iterator()), 2);
}

TEST_F(EditorTest, FileGrowingWhileReadIsRefused) {
  writeLocalFile(at("grows.txt"), "short");
  // The file grows from 5 to 19 bytes when its open request is seen. Both sizes are far below the
  // limit, so the error can come only from noticing the change.
  server_->setHook([this](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.type == wire::kOpen && r.arg == at("grows.txt")) spill(at("grows.txt"), "short and then some");
    return std::nullopt;
  });
  EXPECT_EQ(text(open("grows.txt")), "tamanho do arquivo mudou ou excede o limite do editor");
  server_->setHook(nullptr);
  // A refused read must still close its remote handle.
  EXPECT_TRUE(handlesClosed());
}

TEST_F(EditorTest, TamperedEditsFailWithTheirTextsAndLeaveTheList) {
  const Edit e = opened("a.txt", "base");
  // List shows only edits whose draft differs from the base. Without this change the list would be
  // empty anyway, and the checks below would prove nothing.
  ASSERT_TRUE(editor_->PersistDraft("changed", e).ok());
  ASSERT_EQ(editor_->List()->size(), 1u);
  const std::string meta = slurp(file(e, "edit.json"));

  struct Case {
    std::string what;
    std::function<void()> tamper;
    std::string load;   // Load's outcome
    std::string draft;  // Draft's outcome, when Load succeeds
  };
  const std::string otherID = "0badbad0-0000-4000-8000-000000000000";
  std::string altered = meta;
  // The replacement has the same length and a valid form, so the record still decodes; only its
  // disagreement with the directory name can make Load fail.
  altered.replace(altered.find(e.id), e.id.size(), otherID);
  std::string badMode = meta;
  // 420 is the decimal form of 0644, the default mode of opened(), and 10 is the length of the
  // replaced text "mode":420 with its quotes.
  badMode.replace(badMode.find("\"mode\":420"), 10, "\"mode\":\"x\"");
  // The first four cases break the record, so Load fails. The last three leave it whole and break
  // only the draft, so Load succeeds and Draft must refuse.
  const std::vector<Case> cases = {
      {"other id", [&] { spill(file(e, "edit.json"), altered); }, "identidade da edição inválida", ""},
      {"no JSON", [&] { spill(file(e, "edit.json"), "{\"editID\":"); }, "json: unexpected end of input", ""},
      {"not UTF-8", [&] { spill(file(e, "edit.json"), meta.substr(0, meta.size() - 1) + ",\"x\":\"\xff\"}"); },
       "edit.json: invalid UTF-8", ""},
      {"wrong type", [&] { spill(file(e, "edit.json"), badMode); }, "member \"mode\": expected an integer", ""},
      {"draft too long", [&] { spill(file(e, "draft.txt"), std::string(kMaxEditorText + 1, 'x')); }, "ok",
       "o texto excede o limite ou não é UTF-8 válido"},
      {"draft not UTF-8", [&] { spill(file(e, "draft.txt"), "\xc3("); }, "ok",
       "o texto excede o limite ou não é UTF-8 válido"},
      {"draft with NUL", [&] { spill(file(e, "draft.txt"), std::string("a\0", 2)); }, "ok",
       "o texto excede o limite ou não é UTF-8 válido"},
  };
  for (const auto& c : cases) {
    c.tamper();
    auto loaded = editor_->Load(e.id);
    EXPECT_EQ(text(loaded), c.load) << c.what;
    if (loaded) {
      EXPECT_EQ(text(editor_->Draft(*loaded)), c.draft) << c.what;
    }
    auto listed = editor_->List();
    // One damaged edit must drop out of the list without making the whole listing fail.
    ASSERT_TRUE(listed.ok());
    EXPECT_THAT(*listed, IsEmpty()) << c.what;
    // Put the edit back as it was.
    spill(file(e, "edit.json"), meta);
    spill(file(e, "draft.txt"), "changed");
    // Confirms that the edit is listed again, so the next case starts from a good state and its
    // empty list is due to its own damage.
    ASSERT_EQ(editor_->List()->size(), 1u) << c.what;
  }
  EXPECT_EQ(text(editor_->Load("not-an-id")), "identificador da edição inválido");
  // Three characters of the id give way to "../", so the length is still 36 and a check of length
  // alone would let this path through.
  EXPECT_EQ(text(editor_->Load("../" + e.id.substr(3))), "identificador da edição inválido");
}

TEST_F(EditorTest, OriginalOnlyWhenIntact) {
  const Edit e = opened("a.txt", "base");
  EXPECT_EQ(editor_->Original(e), std::optional<std::string>("base"));
  spill(file(e, "original.txt"), "edited by hand");
  EXPECT_EQ(editor_->Original(e), std::nullopt);
  fs::remove(file(e, "original.txt"));
  // The link's target holds exactly the base's bytes, so the digest would match. Only the rule
  // that the base must be a regular file can refuse it.
  spill(local_ + "/elsewhere", "base");
  fs::create_symlink(local_ + "/elsewhere", file(e, "original.txt"));
  EXPECT_EQ(editor_->Original(e), std::nullopt);
  fs::remove(file(e, "original.txt"));
  EXPECT_EQ(editor_->Original(e), std::nullopt);
}

TEST_F(EditorTest, DraftsAndTheList) {
  EXPECT_THAT(*editor_->List(), IsEmpty());  // no editor directory yet

  const Edit a = opened("a.txt", "alpha");
  const Edit b = opened("b.txt", "beta");
  fs::create_directory(local_ + "/edits/11111111-2222-4333-8444-555555555555");  // no edit.json
  fs::create_directory(local_ + "/edits/not-an-edit");
  EXPECT_THAT(*editor_->List(), IsEmpty());  // drafts equal to their bases

  struct Case {
    std::string text;
    std::string want;
  };
  // The cases run in order on one edit, so the draft left at the end is the last accepted text,
  // "alphA". Empty text is a valid draft. The surrogate bytes encode U+D800, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {std::string(kMaxEditorText, 'x'), "ok"},
      {std::string(kMaxEditorText + 1, 'x'), "o texto excede o limite ou não é UTF-8 válido"},
      {std::string("a\0b", 3), "o texto excede o limite ou não é UTF-8 válido"},
      {"\xed\xa0\x80", "o texto excede o limite ou não é UTF-8 válido"},  // a surrogate
      {"", "ok"},
      {"alphA", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(editor_->PersistDraft(c.text, a)), c.want) << c.text.size();
  EXPECT_EQ(*editor_->Draft(a), "alphA");  // refused texts never reached the disk

  ASSERT_TRUE(editor_->PersistDraft("beta!", b).ok());
  auto listed = editor_->List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // Ids are generated on opening, so the expected order has to be worked out from the ids and not
  // from the order of opening.
  const bool aFirst = a.id < b.id;
  EXPECT_EQ((*listed)[0].id, aFirst ? a.id : b.id);
  EXPECT_EQ((*listed)[1].id, aFirst ? b.id : a.id);

  ASSERT_TRUE(editor_->PersistDraft("beta", b).ok());  // back to the base: not listed, not deleted
  ASSERT_EQ(editor_->List()->size(), 1u);
  EXPECT_TRUE(editor_->Load(b.id).ok());
}

TEST_F(EditorTest, RebindNeedsTheSameIdentityAndDestination) {
  const Edit e = opened("a.txt", "alpha");
  using Change = std::function<void(store::Profile&)>;
  // Each entry changes a single aspect of an otherwise matching profile, so a field that Rebind
  // forgot to compare would fail under its own name.
  const std::vector<std::pair<std::string, Change>> refused = {
      {"id", [](store::Profile& p) { p.id = "prof-2"; }},
      {"kind", [](store::Profile& p) { p.kind = "ssh"; }},
      {"host", [](store::Profile& p) { p.host = "other.example"; }},
      {"user", [](store::Profile& p) { p.user = "bia"; }},
      {"port", [](store::Profile& p) { p.port = 2200; }},
      {"key", [](store::Profile& p) { p.keyPath = "/keys/other"; }},
      {"no jump", [](store::Profile& p) { p.jumpHosts.clear(); }},
      {"jump host", [](store::Profile& p) { p.jumpHosts[0].host = "j2"; }},
      {"jump user", [](store::Profile& p) { p.jumpHosts[0].user = "k"; }},
      {"jump port", [](store::Profile& p) { p.jumpHosts[0].port = 22; }},
      {"jump key", [](store::Profile& p) { p.jumpHosts[0].keyPath = ""; }},
  };
  for (const auto& [what, change] : refused) {
    store::Profile p = profile();
    change(p);
    EXPECT_EQ(text(editor_->Rebind(kNewSession, e, p)), "a sessão não corresponde à identidade e ao destino da edição")
        << what;
  }
  // Both profiles are equal, but their ids are empty. Equality isn't enough here: an empty id
  // identifies nothing and must not match.
  Edit noID = e;
  noID.profile.id.clear();
  store::Profile blank = profile();
  blank.id.clear();
  EXPECT_FALSE(editor_->Rebind(kNewSession, noID, blank).ok());

  store::Profile renamed = profile();  // the name and other settings may differ
  renamed.name = "Arquivos";
  renamed.workingDirectory = "/srv";
  auto bound = editor_->Rebind(kNewSession, e, renamed);
  ASSERT_TRUE(bound.ok()) << text(bound);
  EXPECT_EQ(bound->session, kNewSession);
  // Rebind has to store the new session in edit.json as well as return it.
  EXPECT_EQ(editor_->Load(e.id)->session, kNewSession);
}

TEST_F(EditorTest, SaveMovesTheBaseAndKeepsTheMode) {
  // An unusual mode such as 0751 shows that the saved file keeps its own bits and doesn't get a
  // default.
  Edit e = opened("a.txt", "alpha\n", 0751);
  ASSERT_TRUE(editor_->Save(*ctx_, *client_, "beta\n", e).ok());
  EXPECT_EQ(readLocalFile(at("a.txt")), "beta\n");
  EXPECT_EQ(statOf(at("a.txt")).st_mode & 07777, 0751u);
  EXPECT_EQ(e.originalHash, byteDigest("beta\n"));
  // The caller's Edit and the stored record must agree after a save, since the next save compares
  // the remote file with the hash in the Edit passed in.
  EXPECT_EQ(*editor_->Load(e.id), e);
  EXPECT_EQ(editor_->Original(e), std::optional<std::string>("beta\n"));
  EXPECT_THAT(*editor_->List(), IsEmpty());
  EXPECT_THAT(leftovers(dir_.path()), IsEmpty());

  // The next save starts from the new base.
  ASSERT_TRUE(editor_->Save(*ctx_, *client_, "gamma\n", e).ok());
  EXPECT_EQ(readLocalFile(at("a.txt")), "gamma\n");
}

TEST_F(EditorTest, ConflictsKeepTheDraftAndTheRemoteFile) {
  const std::string conflict = "conflito: arquivo remoto mudou. O rascunho privado foi preservado";
  {
    SCOPED_TRACE("changed before the save");
    Edit e = opened("a.txt", "base");
    writeLocalFile(at("a.txt"), "someone else");
    EXPECT_EQ(text(editor_->Save(*ctx_, *client_, "mine", e)), conflict);
    EXPECT_EQ(readLocalFile(at("a.txt")), "someone else");
    EXPECT_EQ(*editor_->Draft(e), "mine");
    // The base must not move on a conflict. If it took the remote text, a second save would pass
    // the check and overwrite the other writer's change.
    EXPECT_EQ(editor_->Original(e), std::optional<std::string>("base"));
    EXPECT_EQ(editor_->List()->size(), 1u);
  }
  {
    SCOPED_TRACE("changed while the new text is on its way");
    Edit e = opened("b.txt", "base");
    std::atomic<bool> changed = false;  // set on the proxy's thread
    server_->setHook([&](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
      // The change is made once, at the first write request. By then the check before the upload
      // has passed, so only the check just before publishing can find the conflict.
      if (r.type == wire::kWrite && !changed) {
        changed = true;
        spill(at("b.txt"), "someone else");
      }
      return std::nullopt;
    });
    EXPECT_EQ(text(editor_->Save(*ctx_, *client_, "mine", e)), conflict);
    // The hook refers to the local flag, so it must be removed before this block ends.
    server_->setHook(nullptr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(readLocalFile(at("b.txt")), "someone else");
    EXPECT_EQ(*editor_->Draft(e), "mine");
    EXPECT_THAT(leftovers(dir_.path()), IsEmpty());
  }
  {
    SCOPED_TRACE("removed");
    Edit e = opened("c.txt", "base");
    fs::remove(at("c.txt"));
    EXPECT_NE(text(editor_->Save(*ctx_, *client_, "mine", e)), "ok");
    // A failed save must not bring the removed file back.
    EXPECT_FALSE(fs::exists(at("c.txt")));
    EXPECT_EQ(*editor_->Draft(e), "mine");
  }
  {
    SCOPED_TRACE("refused draft");
    Edit e = opened("d.txt", "base");
    EXPECT_EQ(text(editor_->Save(*ctx_, *client_, std::string("\0", 1), e)),
              "o texto excede o limite ou não é UTF-8 válido");
    EXPECT_EQ(readLocalFile(at("d.txt")), "base");
  }
}

TEST_F(EditorTest, BaseNotUpdatedAfterAConfirmedSave) {
  Edit e = opened("a.txt", "base");
  fs::remove(file(e, "original.txt"));
  // A directory in place of original.txt makes the rename onto it fail, while the remote upload
  // can still succeed. This reaches the step between publishing and moving the base.
  fs::create_directory(file(e, "original.txt"));
  const std::string got = text(editor_->Save(*ctx_, *client_, "mine", e));
  // Only the prefix is compared, because the rest is the underlying error. The text tells the user
  // that the remote file does hold the new content.
  EXPECT_EQ(got.rfind("arquivo remoto confirmado, mas base local não atualizada: ", 0), 0u) << got;
  EXPECT_EQ(readLocalFile(at("a.txt")), "mine");
  EXPECT_EQ(*editor_->Draft(e), "mine");
  EXPECT_THAT(editTemps(editor_->editDir(e.id)), IsEmpty());
}

}  // namespace
}  // namespace kv::files
