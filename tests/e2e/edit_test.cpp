// The remote editor through the core over a real sshd: open, drafts, the list of unsaved edits,
// saves that keep the file's mode, a conflict made by a second writer, resuming from another
// session, drafts that survive a killed core, and tampered edit files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"
#include "sftp_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

// kSession is opened for every test by SetUp. Tests that need them open the others under the same
// profile id: kSecond to take an edit over, kOtherHost with a different host.
const std::string kSession = "ed000000-aaaa-4bbb-8ccc-000000000001";
const std::string kSecond = "ed000000-aaaa-4bbb-8ccc-000000000002";
const std::string kOtherHost = "ed000000-aaaa-4bbb-8ccc-000000000003";
// Well formed but belonging to no edit or session, so it passes the check of the format and must
// be refused later.
const std::string kUnknownEdit = "ed000000-0000-4000-8000-00000000dead";
const std::string kProfileID = R"(,"id":"perfil-arquivos")";
const std::string kBadText = "o texto excede o limite ou não é UTF-8 válido";
const std::string kConflict = "conflito: arquivo remoto mudou. O rascunho privado foi preservado";

// `s` as a JSON string, control characters escaped.
std::string jsonText(const std::string& s) {
  // Bytes are taken as unsigned, so those of a UTF-8 sequence, 0x80 and above, do not fall into
  // the control character branch and are copied unchanged. Invalid UTF-8 passes through too.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Names beginning with ".kestrelvane-" or ".edit-" below `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  // rfind with position 0 matches only at the start of the name. The search goes into
  // subdirectories, and `dir` must exist or the iterator throws.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".kestrelvane-", 0) == 0 || name.rfind(".edit-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The helpers all go through core(), so the same calls work before and after a test replaces the
// core with a restarted one on the same data.
class EditE2E : public SftpUserSession {
 protected:
  EditE2E() : SftpUserSession("unused-Pw-3", CoreOptions{}) {}

  void SetUp() override {
    // A fatal failure only returns from the function it happens in; the wrapper makes SetUp stop
    // as well and not open a session on a fixture that is half ready.
    ASSERT_NO_FATAL_FAILURE(SftpUserSession::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSftp(kSession, kProfileID));
  }

  Core& core() { return restarted_ ? *restarted_ : core_; }

  // Sends `op` with the members `extra` (",\"k\":v...") and returns its reply.
  Message call(const std::string& op, const std::string& extra) {
    // The counter gives every request its own id, so a late reply to an earlier one cannot be
    // taken for this one.
    const std::string id = "r" + std::to_string(++counter_);
    EXPECT_TRUE(core().request(id, op, extra));
    auto r = core().reply(id, 30s);
    EXPECT_TRUE(r) << op;
    // An empty Message lets the caller go on to its comparisons, which then fail with their own
    // text, where a missing optional could not be read.
    return r ? *r : Message{};
  }
  // Reduces a reply to "ok" or its error text, so success and refusals can be compared in one
  // line.
  static std::string outcome(const Message& m) { return m.str("event") == "result" ? "ok" : m.str("message"); }
  std::string outcome(const std::string& op, const std::string& extra) { return outcome(call(op, extra)); }

  // Opens `name` of the user's home in session `session`; returns the edit id.
  std::string open(const std::string& name, const std::string& session = kSession) {
    Message m = call("files.edit.open", ",\"session\":\"" + session + "\",\"remotePath\":" + jsonText(remote(name)));
    EXPECT_EQ(m.str("event"), "result") << m.text;
    return m.str("editID");
  }
  // Leaves out the session member when none is given. With one, the core also checks that the edit
  // belongs to that session.
  static std::string edit(const std::string& id, const std::string& text, const std::string& session = "") {
    std::string s = ",\"editID\":\"" + id + "\",\"text\":" + jsonText(text);
    if (!session.empty()) s += ",\"session\":\"" + session + "\"";
    return s;
  }
  // The ids of the edits "files.edit.list" offers.
  std::vector<std::string> listed() {
    Message m = call("files.edit.list", "");
    EXPECT_EQ(m.str("event"), "result") << m.text;
    std::vector<std::string> ids;
    // A reply without an "edits" array counts as a failure and is not taken for an empty list, on
    // which several tests rely.
    if (const json::Node* edits = m.get("edits"); edits && edits->type == json::Node::Type::kArray) {
      for (const auto& e : edits->items) {
        for (const auto& [k, v] : e.members) {
          if (k == "editID") ids.push_back(v.string);
        }
      }
    } else {
      ADD_FAILURE() << m.text;
    }
    return ids;
  }
  std::string editFile(const std::string& id, const std::string& name) {
    return core().dataDir() + "/edits/" + id + "/" + name;
  }
  mode_t modeOf(const std::string& path) {
    // lstat does not follow a symbolic link, so a link in place of a file would show its own mode.
    // The type bits are included; callers mask them off.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  std::optional<Core> restarted_;  // destroyed before core_, whose data directory it uses
};

TEST_F(EditE2E, OpenDraftListAndSave) {
  ASSERT_NO_FATAL_FAILURE(remoteFile("notes.txt", "linha 1\n", 0640));
  Message opened =
      call("files.edit.open", ",\"session\":\"" + kSession + "\",\"remotePath\":" + jsonText(remote("notes.txt")));
  ASSERT_EQ(opened.str("event"), "result") << opened.text;
  EXPECT_EQ(opened.str("text"), "linha 1\n");
  EXPECT_EQ(opened.str("session"), kSession);
  const std::string id = opened.str("editID");
  // Checked before the id is used in paths: with an empty one the next lines would look at the
  // edits directory itself.
  ASSERT_EQ(id.size(), 36u);
  // Drafts hold the contents of remote files, so the directories and the files must be closed to
  // other users, whatever mode the remote file has.
  EXPECT_EQ(modeOf(core().dataDir() + "/edits") & 0777, 0700u);
  EXPECT_EQ(modeOf(core().dataDir() + "/edits/" + id) & 0777, 0700u);
  EXPECT_EQ(modeOf(editFile(id, "draft.txt")) & 0777, 0600u);
  EXPECT_TRUE(listed().empty());  // the draft is the base

  Message draft = call("files.edit.draft", edit(id, "linha 1\nlinha 2\n"));
  EXPECT_EQ(outcome(draft), "ok");
  EXPECT_FALSE(draft.has("session"));
  // Once the draft differs from the base, the edit appears in the list.
  EXPECT_EQ(listed(), std::vector<std::string>{id});
  Message list = call("files.edit.list", "");
  // Searching the raw text also fixes the order of the members, which looking them up by name
  // would not.
  EXPECT_NE(list.text.find("{\"editID\":\"" + id + "\",\"session\":\"" + kSession +
                           "\",\"profile\":{\"id\":\"perfil-arquivos\""),
            std::string::npos)
      << list.text;
  EXPECT_NE(list.text.find(",\"remotePath\":\"" + remote("notes.txt") + "\",\"originalHash\":\""), std::string::npos);
  // The mode is written in decimal: 0640 is 6 × 64 + 4 × 8 = 416.
  EXPECT_NE(list.text.find(",\"mode\":416}"), std::string::npos) << list.text;

  struct Case {
    std::string op;
    std::string extra;
    std::string want;
  };
  // Covers the owner, the text and the id. The long text is one byte over the limit of 262,144,
  // the NUL needs an explicit length to survive, and "../edits" is an id that would lead out of
  // its directory if it were used as a path.
  const std::vector<Case> refused = {
      {"files.edit.draft", edit(id, "x", kSecond), "edição pertence a outra sessão"},
      {"files.edit.save", edit(id, "x", kSecond), "edição pertence a outra sessão"},
      {"files.edit.draft", edit(id, std::string("a\0b", 3)), kBadText},
      {"files.edit.draft", edit(id, std::string(262145, 'a')), kBadText},
      {"files.edit.draft", edit("not-an-id", "x"), "identificador da edição inválido"},
      {"files.edit.save", edit("", "x"), "identificador da edição inválido"},
      {"files.edit.resume", edit("../edits", "x", kSession), "identificador da edição inválido"},
  };
  // Only the first 80 characters are shown, so a failure does not print the text of 262,145
  // letters.
  for (const auto& c : refused) EXPECT_EQ(outcome(c.op, c.extra), c.want) << c.op << c.extra.substr(0, 80);
  EXPECT_NE(outcome("files.edit.draft", edit(kUnknownEdit, "x")), "ok");
  // A refused draft must not leave a directory behind for an edit that was never opened.
  EXPECT_FALSE(fs::exists(core().dataDir() + "/edits/" + kUnknownEdit));

  // The save replies for the edit's session and keeps the file's mode and owner.
  Message saved = call("files.edit.save", edit(id, "linha 1\nlinha 2 salva\n"));
  EXPECT_EQ(outcome(saved), "ok");
  EXPECT_EQ(saved.str("session"), kSession);
  EXPECT_EQ(testpeer::readFile(remote("notes.txt")), "linha 1\nlinha 2 salva\n");
  struct stat st {};
  ASSERT_EQ(::stat(remote("notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  // The saved text is the new base, so nothing is unsaved any more.
  EXPECT_TRUE(listed().empty());
  // No temporary file may remain after a save, neither next to the remote file nor among the local
  // edits.
  EXPECT_TRUE(temporaries(home_).empty());
  EXPECT_TRUE(temporaries(core().dataDir() + "/edits").empty());
}

TEST_F(EditE2E, OpenRefusals) {
  // The two sizes sit on either side of the limit: 262,144 bytes still open and one more is
  // refused.
  ASSERT_NO_FATAL_FAILURE(remoteFile("exact.txt", std::string(262144, 'a')));
  ASSERT_NO_FATAL_FAILURE(remoteFile("over.txt", std::string(262145, 'a')));
  // The length 5 keeps the NUL at the end. The byte 0x89 is not valid UTF-8 here either, so the
  // expected text also shows that such a file is reported as binary.
  ASSERT_NO_FATAL_FAILURE(remoteFile("nul.bin", std::string("\x89PNG\0", 5)));
  // 0xe1 is "á" in Latin-1, but in UTF-8 it starts a sequence of three bytes that never comes.
  ASSERT_NO_FATAL_FAILURE(remoteFile("latin1.txt", "ol\xe1"));
  Message exact =
      call("files.edit.open", ",\"session\":\"" + kSession + "\",\"remotePath\":" + jsonText(remote("exact.txt")));
  ASSERT_EQ(exact.str("event"), "result");
  EXPECT_EQ(exact.str("text").size(), 262144u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"over.txt", "arquivo acima do limite do editor de texto"},
      {"nul.bin", "arquivo binário não suportado pelo editor"},
      {"latin1.txt", "arquivo não codificado em UTF-8"},
      {".", "selecione um arquivo regular"},
  };
  // "." names the home directory, which stands for everything that is not a regular file.
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(outcome("files.edit.open", ",\"session\":\"" + kSession + "\",\"remotePath\":" + jsonText(remote(name))),
              want)
        << name;
  }
  EXPECT_EQ(outcome("files.edit.open", ",\"session\":\"" + kSecond + "\",\"remotePath\":\"x\""),
            "sessão inexistente ou encerrada");
}

TEST_F(EditE2E, ConflictKeepsTheDraftForAResumedSession) {
  ASSERT_NO_FATAL_FAILURE(remoteFile("conf.txt", "base\n", 0600));
  const std::string id = open("conf.txt");
  // Writes the file behind the editor's back, after the edit has taken "base\n" as its original
  // text.
  ASSERT_NO_FATAL_FAILURE(remoteFile("conf.txt", "escrito por outro\n", 0600));
  EXPECT_EQ(outcome("files.edit.save", edit(id, "meu texto\n", kSession)), kConflict);
  // The other writer's text must be untouched; the refused save lives on only in the draft.
  EXPECT_EQ(testpeer::readFile(remote("conf.txt")), "escrito por outro\n");
  EXPECT_TRUE(temporaries(home_).empty());
  EXPECT_EQ(listed(), std::vector<std::string>{id});

  // Another session of the same profile takes the edit over.
  ASSERT_NO_FATAL_FAILURE(openSftp(kSecond, kProfileID));
  Message resumed = call("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kSecond + "\"");
  ASSERT_EQ(resumed.str("event"), "result") << resumed.text;
  EXPECT_EQ(resumed.str("text"), "meu texto\n");
  // The base is still the text first opened and not the other writer's, so the user can compare
  // against what the edit started from.
  EXPECT_EQ(resumed.str("originalText"), "base\n");
  EXPECT_EQ(resumed.str("remotePath"), remote("conf.txt"));
  EXPECT_EQ(resumed.str("session"), kSecond);
  // The first session no longer owns it.
  EXPECT_EQ(outcome("files.edit.draft", edit(id, "x", kSession)), "edição pertence a outra sessão");

  // A session of the same profile id that goes elsewhere may not.
  ASSERT_NO_FATAL_FAILURE(openSftp(kOtherHost, kProfileID, "localhost"));
  // The profile id is the same, but the session was opened with "localhost" as its host. A match
  // of the id alone is not enough to hand over a draft.
  EXPECT_EQ(outcome("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kOtherHost + "\""),
            "a sessão não corresponde à identidade e ao destino da edição");
  EXPECT_EQ(outcome("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kUnknownEdit + "\""),
            "sessão inexistente ou encerrada");

  // Saving without its session keeps the newest text as the draft.
  ASSERT_EQ(outcome("session.close", ",\"session\":\"" + kSecond + "\""), "ok");
  // Waits for the end of the session to be reported, so that the save below finds it gone and not
  // still closing.
  ASSERT_TRUE(core().nextEvent(kSecond, "state"));
  // No session is named, so the edit's own one is used, and that is closed. The text sent with the
  // save must still reach the disk.
  EXPECT_EQ(outcome("files.edit.save", edit(id, "mais um\n")),
            "sessão indisponível. O rascunho privado foi preservado");
  EXPECT_EQ(testpeer::readFile(editFile(id, "draft.txt")), "mais um\n");
  EXPECT_EQ(testpeer::readFile(remote("conf.txt")), "escrito por outro\n");
}

TEST_F(EditE2E, DraftsSurviveAKilledCore) {
  ASSERT_NO_FATAL_FAILURE(remoteFile("keep.txt", "antes\n", 0604));
  const std::string id = open("keep.txt");
  ASSERT_EQ(outcome("files.edit.draft", edit(id, "depois, ainda não salvo\n")), "ok");
  // SIGKILL leaves no chance to write anything on the way out, so the draft has to be on disk by
  // the time its request was answered.
  ASSERT_EQ(::kill(core_.pid(), SIGKILL), 0);
  // The old process must be gone before another one starts on the same data directory.
  EXPECT_EQ(core_.wait(), -2);

  // From here on core() gives the new process, and the helpers talk to it.
  restarted_.emplace(CoreOptions{.args = {"--data-dir", core_.dataDir()}});
  ASSERT_NO_FATAL_FAILURE(openSftpOn(*restarted_, kSecond, kProfileID));
  EXPECT_EQ(listed(), std::vector<std::string>{id});
  // The session that opened the edit died with the first core, so a new session of the same
  // profile has to take it over.
  Message resumed = call("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kSecond + "\"");
  ASSERT_EQ(resumed.str("event"), "result") << resumed.text;
  EXPECT_EQ(resumed.str("text"), "depois, ainda não salvo\n");
  EXPECT_EQ(resumed.str("originalText"), "antes\n");
  EXPECT_EQ(outcome("files.edit.save", edit(id, "depois, salvo\n", kSecond)), "ok");
  EXPECT_EQ(testpeer::readFile(remote("keep.txt")), "depois, salvo\n");
  // 0604 is an unusual mode, so a save that fell back to a default one would be noticed.
  EXPECT_EQ(modeOf(remote("keep.txt")) & 07777, 0604u);
  EXPECT_TRUE(listed().empty());
}

TEST_F(EditE2E, RequestsOnOneEditWaitForEachOther) {
  ASSERT_NO_FATAL_FAILURE(remoteFile("a.txt", "a"));
  ASSERT_NO_FATAL_FAILURE(remoteFile("b.txt", "b"));
  const std::string a = open("a.txt");
  const std::string b = open("b.txt");

  freezeServer(true);
  // Sent without call(), which would wait for a reply that cannot come while the server is frozen.
  ASSERT_TRUE(core().request("save", "files.edit.save", edit(a, "saved")));
  // The save holds its edit once it has stored the draft, and keeps it while the server is frozen.
  bool stored = false;
  for (int i = 0; i < 1000 && !stored; ++i) {
    // The saved text in the draft file is the sign that the save has started and holds the edit.
    // Sending the second request earlier could let it go first.
    stored = fs::exists(editFile(a, "draft.txt")) && testpeer::readFile(editFile(a, "draft.txt")) == "saved";
    if (!stored) ::usleep(10000);
  }
  ASSERT_TRUE(stored);
  ASSERT_TRUE(core().request("draft", "files.edit.draft", edit(a, "after the save")));
  // A lock shared by all edits would make this request wait too; only those on the same edit may
  // queue.
  EXPECT_EQ(outcome("files.edit.draft", edit(b, "another edit")), "ok");  // not held up
  // No reply within 300 ms shows that the draft is waiting behind the save.
  EXPECT_FALSE(core().reply("draft", 300ms));
  freezeServer(false);

  auto saved = core().reply("save", 30s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(outcome(*saved), "ok") << saved->text;
  auto drafted = core().reply("draft", 30s);
  ASSERT_TRUE(drafted);
  EXPECT_EQ(outcome(*drafted), "ok");
  EXPECT_EQ(testpeer::readFile(remote("a.txt")), "saved");
  // The waiting draft is applied after the save, so the remote file has the older text and the
  // draft the newer.
  EXPECT_EQ(testpeer::readFile(editFile(a, "draft.txt")), "after the save");
}

TEST_F(EditE2E, TamperedEditFiles) {
  ASSERT_NO_FATAL_FAILURE(remoteFile("t.txt", "base"));
  const std::string id = open("t.txt");
  ASSERT_EQ(outcome("files.edit.draft", edit(id, "changed")), "ok");
  const std::string meta = testpeer::readFile(editFile(id, "edit.json"));
  std::string otherID = meta;
  // Both ids have 36 characters, so the file remains well formed and differs only in naming an
  // edit other than its directory.
  otherID.replace(otherID.find(id), id.size(), kUnknownEdit);

  struct Case {
    std::string what;
    std::string file;
    std::string content;
    std::string want;  // of "files.edit.resume"
  };
  // Resuming must give the precise reason. In the broken JSON the word after the colon starts at
  // offset 11, counted from zero, and that is where the parser has to stop.
  const std::vector<Case> cases = {
      {"another id", "edit.json", otherID, "identidade da edição inválida"},
      {"not JSON", "edit.json", "{\"editID\": nope", "json: syntax error at offset 11"},
      {"not UTF-8", "edit.json", "{\"editID\":\"" + id + "\",\"remotePath\":\"/x\xff\"}", "edit.json: invalid UTF-8"},
      {"draft too long", "draft.txt", std::string(262145, 'x'), kBadText},
      {"draft not UTF-8", "draft.txt", "ol\xe1", kBadText},
  };
  for (const auto& c : cases) {
    testpeer::writeFile(editFile(id, c.file), c.content);
    EXPECT_EQ(outcome("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kSession + "\""), c.want)
        << c.what;
    // A damaged edit is left out of the list without making the whole request fail.
    EXPECT_TRUE(listed().empty()) << c.what;
    // Both files are put back whichever was changed, and the edit's return to the list proves that
    // the next case starts from a good state.
    testpeer::writeFile(editFile(id, "edit.json"), meta);
    testpeer::writeFile(editFile(id, "draft.txt"), "changed");
    EXPECT_EQ(listed(), std::vector<std::string>{id}) << c.what;
  }
  // A base changed by hand is not offered as the original text.
  testpeer::writeFile(editFile(id, "original.txt"), "not the base");
  Message resumed = call("files.edit.resume", ",\"editID\":\"" + id + "\",\"session\":\"" + kSession + "\"");
  EXPECT_EQ(resumed.str("event"), "result") << resumed.text;
  // The draft can still be resumed; only the original text is missing from the reply.
  EXPECT_FALSE(resumed.has("originalText"));
  // After all the damaged files the core must still be running and answering.
  EXPECT_EQ(outcome("hello", ""), "ok");
}

}  // namespace
}  // namespace kv::e2e
