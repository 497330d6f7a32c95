// `kestrelvane edit` and `kestrelvane compare` against a real sshd on loopback, in a pseudo-terminal
// where the user is asked something: the editor is a small script named by $VISUAL that changes
// the file the way a person would (and, for the conflict, the remote file too).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // name_ keeps the bare pointer, so the name must outlive the object; the fixture passes string
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
    // variable that was not set leaves saved_ empty, which is not the same as one set to "".
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the old value, or unsets a variable that did not exist before, so that later tests
  // in this process see the environment unchanged.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Parses command lines without any server. Each row gives the arguments and either the refusal
// text or the fields the parsed invocation must carry.
TEST(EditArgs, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted with the fields below
    Command command = Command::kEdit;
    std::string user{}, host{}, path{}, local{};
    // Rows that give no port expect 22.
    int64_t port = 22;
    bool json = false;
  };
  // The hint in a refused target follows what was typed: with an "@" it asks for
  // usuário@host:CAMINHO, without one the user is shown as optional. In "ana@[::1]:/a:b" the
  // brackets end the host, and the later colon belongs to the path.
  const Case cases[] = {
      {{"edit", "ana@h:/etc/motd"}, "", Command::kEdit, "ana", "h", "/etc/motd"},
      {{"edit", "-p", "2222", "ana@h:notes.txt"}, "", Command::kEdit, "ana", "h", "notes.txt", "", 2222},
      {{"edit", "ana@[::1]:/a:b"}, "", Command::kEdit, "ana", "::1", "/a:b"},
      {{"compare", "ana@h:/srv", "dir", "--json"}, "", Command::kCompare, "ana", "h", "/srv", "dir", 22, true},
      {{"compare", "--json", "ana@h:d", "."}, "", Command::kCompare, "ana", "h", "d", ".", 22, true},
      {{"edit", "--list"}, "", Command::kEditList},
      {{"edit", "--resume", "abc"}, "", Command::kEditResume},
      {{"edit"}, "edit requer usuário@host:CAMINHO"},
      {{"edit", "ana@h"}, "destino inválido: ana@h (use usuário@host:CAMINHO)"},
      {{"edit", "ana@h:"}, "destino inválido: ana@h: (use usuário@host:CAMINHO)"},
      {{"edit", "h:/x"}, "", Command::kEdit, "", "h", "/x"},  // the user comes from ~/.ssh/config or is the local one
      {{"compare", "[::1]:d", "."}, "", Command::kCompare, "", "::1", "d", "."},
      {{"edit", "-o", "User=ana", "h:/x"}, "", Command::kEdit, "ana", "h", "/x"},
      {{"edit", "h:"}, "destino inválido: h: (use [usuário@]host:CAMINHO)"},
      {{"edit", "h/x"}, "destino inválido: h/x (use [usuário@]host:CAMINHO)"},
      {{"edit", "ana@[::1:/x"}, "destino inválido: ana@[::1:/x (use usuário@host:CAMINHO)"},
      {{"edit", "ana@h:/x", "more"}, "argumento inesperado: more"},
      {{"edit", "--resume"}, "--resume requer um valor"},
      {{"edit", "--list", "x"}, "argumento inesperado: x"},
      {{"compare", "ana@h:/srv"}, "compare requer o DIRETÓRIO local"},
      {{"compare", "ana@h:/srv", "a", "b"}, "argumento inesperado: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = test::parseOrRefuse(c.args, c.error);
    // A refused row has no fields to compare, and a row that was refused unexpectedly has no
    // invocation to dereference.
    if (!c.error.empty() || !inv) continue;
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->user, c.user);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->remotePath, c.path);
    EXPECT_EQ(inv->localDir, c.local);
    // The port is compared just for the two commands that name a target; --list and --resume rows
    // leave it unchecked.
    if (c.command == Command::kEdit || c.command == Command::kCompare) {
      EXPECT_EQ(inv->port, c.port);
    }
    EXPECT_EQ(inv->json, c.json);
  }
}

// Gives each test its own sshd, key, data directory and scratch directories. The "remote" files
// lie on this same machine, so a test writes and reads them directly and uses the server only
// through the command under test.
class EditCommand : public ::testing::Test {
 protected:
  // The server's host key goes into the known_hosts of the data directory that args() passes, so
  // the connection starts with a recorded key. The client key is made first because its public
  // half is what gets authorized.
  void SetUp() override {
    key_ = testpeer::makeKey(keys_.path(), "id");
    server_.authorize("root", key_ + ".pub");
    fs::create_directories(dataDir());
    data_.file("data/known_hosts", server_.knownHostsLine());
  }

  std::string dataDir() const { return data_.path() + "/data"; }
  std::vector<std::string> args(const std::string& command, const std::vector<std::string>& rest) const {
    std::vector<std::string> a{"--data-dir", dataDir(), command, "-i", key_, "-p", std::to_string(server_.port())};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  std::string remote(const std::string& name) const { return remote_.path() + "/" + name; }
  std::string at(const std::string& name) const { return "root@127.0.0.1:" + remote(name); }
  // An editor script with `body` (the file is "$1").
  std::string editor(const std::string& body) const {
    // Static, so that each script made in this process gets its own name, also when one test calls
    // useEditor several times.
    static int n = 0;
    return scripts_.file("editor" + std::to_string(++n), "#!/bin/sh\n" + body + "\n");
  }
  // A failed ASSERT here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void useEditor(const std::string& body) {
    const std::string path = editor(body);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    // emplace destroys the previous ScopedEnv before building the next one, so VISUAL is back to
    // its original value when the new object saves it.
    visual_.emplace("VISUAL", path);
  }
  RunResult cli(const std::vector<std::string>& a) const { return runCli(a, "", 60s); }
  // Lists the ids of the kept drafts, taking the first word of each output line. It uses EXPECT
  // because ASSERT cannot stand in a function that returns a value.
  std::vector<std::string> unsaved() const {
    auto r = cli({"--data-dir", dataDir(), "edit", "--list"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
  }

  testpeer::Sshd server_;
  TempDir keys_, data_, remote_, local_, scripts_, tmp_;
  std::string key_;
  std::optional<ScopedEnv> visual_;
  // Declared after tmp_ because it reads its path, and so destroyed before it: TMPDIR is restored
  // while the directory still exists.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(EditCommand, EditsSavesAndKeepsTheMode) {
  // 0640 is not what a new file gets under the usual umask, so a save that lost the mode would
  // show below.
  testpeer::writeFile(remote("notes.txt"), "linha 1\n", fs::perms(0640));
  ASSERT_NO_FATAL_FAILURE(useEditor("printf 'linha 2\\n' >> \"$1\""));
  auto r = cli(args("edit", {at("notes.txt")}));
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole of stderr is compared, so an extra warning fails the test too.
  EXPECT_EQ(r.err, "kestrelvane: salvo em " + remote("notes.txt") + "\n");
  EXPECT_EQ(testpeer::readFile(remote("notes.txt")), "linha 1\nlinha 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(remote("notes.txt").c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(unsaved().empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the scratch file is gone";

  // Leaving the editor without a change sends nothing.
  ASSERT_NO_FATAL_FAILURE(useEditor("true"));
  auto same = cli(args("edit", {at("notes.txt")}));
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.err, "kestrelvane: sem alterações; nada foi enviado\n");

  // A remote file that does not exist is an error, not the start of a new file.
  auto refused = cli(args("edit", {at("missing.txt")}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "No such file\n");
}

// The script's exit code tells what happened: 3 means that grep found the text under the data
// directory's edits folder while the editor was still running, 4 that 600 rounds of 0.05 s, about
// 30 s, passed without it. That stays below the 60s that cli() passes.
TEST_F(EditCommand, EverySaveOfTheEditorIsADraft) {
  testpeer::writeFile(remote("d.txt"), "antes\n");
  // The editor saves, waits until the core holds that text as the draft, then fails.
  ASSERT_NO_FATAL_FAILURE(
      useEditor("printf 'no meio\\n' > \"$1\"\n"
                "for i in $(seq 600); do\n"
                "  grep -qrs 'no meio' " +
                dataDir() +
                "/edits && exit 3\n"
                "  sleep 0.05\n"
                "done\n"
                "exit 4"));
  auto r = cli(args("edit", {at("d.txt")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("o editor terminou com o código 3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rascunho preservado; continue com: kestrelvane edit --resume "), std::string::npos) << r.err;
  // The draft stayed local: a failing editor sends nothing to the remote file.
  EXPECT_EQ(testpeer::readFile(remote("d.txt")), "antes\n");
  const auto ids = unsaved();
  // ASSERT, because ids[0] is read below.
  ASSERT_EQ(ids.size(), 1u);

  // Resumed in a new session: the editor starts from the draft.
  ASSERT_NO_FATAL_FAILURE(useEditor("grep -q '^no meio$' \"$1\" && printf 'fim\\n' >> \"$1\""));
  // No host, key or port is given, so the draft itself must lead back to the remote file. The
  // script fails if the draft's text is not in "$1", which makes exit code 0 proof that it was.
  auto resumed = cli({"--data-dir", dataDir(), "edit", "--resume", ids[0]});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(testpeer::readFile(remote("d.txt")), "no meio\nfim\n");
  EXPECT_TRUE(unsaved().empty());
  // A successful save uses up the draft, so the same id is refused the second time.
  auto gone = cli({"--data-dir", dataDir(), "edit", "--resume", ids[0]});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "nenhum rascunho não salvo com o id " + ids[0] + "\n");
}

// The three scopes depend on their order: the first leaves a draft of c.txt behind, the second
// works on c2.txt and must not touch that draft, and the third resumes it.
TEST_F(EditCommand, ConflictOffersDiffOverwriteOrKeep) {
  testpeer::writeFile(remote("c.txt"), "base\n");
  // Someone else writes the remote file while we edit.
  ASSERT_NO_FATAL_FAILURE(useEditor("printf 'deles\\n' > " + remote("c.txt") + "\nprintf 'meu\\n' > \"$1\""));
  {
    SCOPED_TRACE("no terminal: the draft is kept");
    auto r = cli(args("edit", {at("c.txt")}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("conflito: arquivo remoto mudou. O rascunho privado foi preservado"), std::string::npos)
        << r.err;
    EXPECT_EQ(testpeer::readFile(remote("c.txt")), "deles\n");
    EXPECT_EQ(unsaved().size(), 1u);
  }
  {
    SCOPED_TRACE("on a terminal: the differences, then overwrite");
    testpeer::writeFile(remote("c2.txt"), "base\n");
    ASSERT_NO_FATAL_FAILURE(useEditor("printf 'deles\\n' > " + remote("c2.txt") + "\nprintf 'meu\\n' > \"$1\""));
    // Here the command runs in a pseudo-terminal, so it can ask; cli() in the scope above gives it
    // none.
    PtyRun pty(args("edit", {at("c2.txt")}), 100, 30);
    ASSERT_TRUE(pty.waitFor("[m] manter o rascunho? ", 30s)) << pty.output() << pty.err();
    // Drops the first question from the captured output, so that the next wait needs a new one and
    // the searches below see only what followed the answer.
    pty.clear();
    pty.type("d\r");
    // Showing the differences decides nothing, so the question comes again.
    ASSERT_TRUE(pty.waitFor("[m] manter o rascunho? ", 30s)) << pty.output() << pty.err();
    // The remote text is the old side of the diff and the user's text the new side.
    EXPECT_NE(pty.output().find("-deles"), std::string::npos) << pty.output();
    EXPECT_NE(pty.output().find("+meu"), std::string::npos) << pty.output();
    pty.type("s\r");
    EXPECT_EQ(pty.wait(30s), 0) << pty.output() << pty.err();
    EXPECT_EQ(testpeer::readFile(remote("c2.txt")), "meu\n");
    EXPECT_EQ(unsaved().size(), 1u) << "only the first conflict's draft is left";
  }
  {
    SCOPED_TRACE("on a terminal: keep");
    const auto ids = unsaved();
    ASSERT_EQ(ids.size(), 1u);
    // This editor changes nothing; the conflict comes from the draft, which holds "meu" while the
    // remote file holds "deles".
    ASSERT_NO_FATAL_FAILURE(useEditor("true"));
    PtyRun pty({"--data-dir", dataDir(), "edit", "--resume", ids[0]}, 100, 30);
    ASSERT_TRUE(pty.waitFor("[m] manter o rascunho? ", 30s)) << pty.output() << pty.err();
    pty.type("m\r");
    // Keeping the draft ends with 1, like the run without a terminal, because nothing was saved
    // remotely.
    EXPECT_EQ(pty.wait(30s), 1);
    EXPECT_EQ(testpeer::readFile(remote("c.txt")), "deles\n");
    // The same id is still listed, so the draft can be resumed again.
    EXPECT_EQ(unsaved(), ids);
  }
  // Scratch copies are gone after all three endings, also where the draft was kept.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(EditCommand, CompareTellsItemsApart) {
  // differs.txt has four bytes on both sides, so only its content tells the two apart; size.txt
  // has 5 bytes here and 10 locally.
  const std::pair<const char*, const char*> both[] = {
      {"same.txt", "igual"}, {"differs.txt", "aaaa"}, {"size.txt", "curto"}};
  for (const auto& [name, content] : both) testpeer::writeFile(remote(name), content);
  testpeer::writeFile(local_.path() + "/same.txt", "igual");
  testpeer::writeFile(local_.path() + "/differs.txt", "bbbb");
  testpeer::writeFile(local_.path() + "/size.txt", "mais longo");
  testpeer::writeFile(remote("only-remote"), "r");
  testpeer::writeFile(local_.path() + "/only-local", "l");
  fs::create_directory(remote("sub"));
  fs::create_directory(local_.path() + "/sub");
  // Both links have the same target text, yet compare reports links as "unchecked".
  fs::create_symlink("same.txt", remote("ln"));
  fs::create_symlink("same.txt", local_.path() + "/ln");

  // at("") ends in a slash, while the expected "remote" path has none.
  auto json = cli(args("compare", {at(""), local_.path(), "--json"}));
  ASSERT_EQ(json.code, 0) << json.err;
  // Items come sorted by name from both sides together. A side that lacks the item is null, and
  // only regular files carry a size.
  EXPECT_EQ(
      json.out,
      R"({"remote":")" + remote_.path() + R"(","local":")" + local_.path() +
          R"(","items":[)"
          R"({"name":"differs.txt","status":"differs","remote":{"kind":"file","size":4},"local":{"kind":"file","size":4}},)"
          R"({"name":"ln","status":"unchecked","remote":{"kind":"symlink"},"local":{"kind":"symlink"}},)"
          R"({"name":"only-local","status":"only-local","remote":null,"local":{"kind":"file","size":1}},)"
          R"({"name":"only-remote","status":"only-remote","remote":{"kind":"file","size":1},"local":null},)"
          R"({"name":"same.txt","status":"same","remote":{"kind":"file","size":5},"local":{"kind":"file","size":5}},)"
          R"({"name":"size.txt","status":"differs","remote":{"kind":"file","size":5},"local":{"kind":"file","size":10}},)"
          R"({"name":"sub","status":"same","remote":{"kind":"directory"},"local":{"kind":"directory"}}]})"
          "\n");

  auto table = cli(args("compare", {at(""), local_.path()}));
  ASSERT_EQ(table.code, 0) << table.err;
  // The columns are status, kind, remote size, local size and name, with "-" for the side that has
  // no such item.
  EXPECT_NE(table.out.find("igual           file                  5            5  same.txt\n"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("só-local        file                  -            1  only-local\n"), std::string::npos)
      << table.out;

  // Made only now, because it would be one more remote item in the listings above.
  fs::create_directory_symlink(remote_.path(), remote("loop"));
  // The link leads to the directory that was just compared with success, so the refusal is due to
  // the link alone.
  auto link = cli(args("compare", {at("loop"), local_.path()}));
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "não foi possível verificar os dados da comparação\n");
}

}  // namespace
}  // namespace kv::cli::test
