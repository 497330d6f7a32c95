// hello and the profile commands against the real core, with a data directory of their own.
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kv::cli::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the command-line program as a user would and checks its exit code, standard output and
// standard error. Most tests make a TempDir and pass their arguments through withDir(), so what
// one runCli() stores is there for the next one in the same test and stays apart from other tests.
// lines() and idOf() take the printed tables apart and rely on the id being the last column. The
// final test leaves withDir() out, because it checks a program that finds no core to start.
std::vector<std::string> withDir(const TempDir& d, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", d.path() + "/data"});
  return args;
}

// A final line break adds no empty entry: "a\nb\n" gives two lines and "" gives none, so the size
// is the number of rows printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The id (last column) of the first line.
std::string idOf(const std::string& out) {
  // Works without a line break too, since substr() then takes the whole text. A line with no space
  // comes back whole, because npos + 1 is 0.
  const auto line = out.substr(0, out.find('\n'));
  return line.substr(line.rfind(' ') + 1);
}

TEST(Hello, ShowsVersionsCapabilitiesAndPolicy) {
  TempDir d;
  auto r = runCli(withDir(d, {"hello"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The count is part of the expected text, so adding or removing a capability in the core means
  // changing the 30 here. The loop below samples a few names, each with a space in front so that
  // the match starts at a word.
  EXPECT_THAT(r.out, StartsWith("Protocolo: 1\nNúcleo: 1.0.0\nCapacidades (30):\n"));
  for (const char* cap : {"workspace", "local", "ssh-jump", "conpty", "mosh-wsl"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string(" ") + cap)) << cap;
  }
  // A policy installed on the machine would change these two lines, so they are checked just where
  // there is none.
  if (!std::filesystem::exists("/etc/kestrelvane/policy.json")) {
    EXPECT_THAT(r.out, HasSubstr("Política: nenhuma\nRecursos bloqueados: nenhum\n"));
  }
  EXPECT_TRUE(std::filesystem::exists(d.path() + "/data")) << "the core used the given data directory";
}

TEST(Profiles, SaveListImportDelete) {
  TempDir d;
  const auto web = d.file("web.json", R"({"name":"web","kind":"ssh","host":"example.com","user":"ana","port":2222})");
  auto saved = runCli(withDir(d, {"profiles", "save", web}));
  ASSERT_EQ(saved.code, 0) << saved.err;
  const std::string webID = idOf(saved.out);
  // 36 characters is the length of a UUID with its hyphens, which shows that idOf() cut out an id
  // and not some other column.
  ASSERT_EQ(webID.size(), 36u) << saved.out;
  EXPECT_THAT(saved.out, StartsWith("web  ssh  ana@example.com:2222  "));

  const auto batch = d.file("batch.json", R"([{"name":"Alpha","kind":"local","localShell":"cmd"},
                                              {"name":"zeta","kind":"telnet","host":"10.0.0.9","port":23}])");
  auto imported = runCli(withDir(d, {"profiles", "import", batch}));
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out, "importados: 2\n");

  auto listed = runCli(withDir(d, {"profiles", "list"}));
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto l = lines(listed.out);
  ASSERT_EQ(l.size(), 3u) << listed.out;
  EXPECT_THAT(l[0], StartsWith("Alpha  local   -                     "));
  EXPECT_THAT(l[1], StartsWith("web    ssh     ana@example.com:2222  " + webID));
  EXPECT_THAT(l[2], StartsWith("zeta   telnet  10.0.0.9:23           "));

  auto deleted = runCli(withDir(d, {"profiles", "delete", webID}));
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
  listed = runCli(withDir(d, {"profiles", "list"}));
  EXPECT_EQ(lines(listed.out).size(), 2u) << listed.out;
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(webID)));
}

TEST(Profiles, ErrorsExitOneAndStoreNothing) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The errors are of several kinds: profiles with bad contents, files of the wrong JSON shape,
  // text that is no JSON, a missing file and an empty id. In the import with one bad entry, the
  // message counts profiles from 1, and the good first entry must not be stored either.
  const Case cases[] = {
      {{"profiles", "save", d.file("bad-kind.json", R"({"name":"x","kind":"bogus"})")},
       "tipo de sessão ainda indisponível\n"},
      {{"profiles", "save", d.file("no-host.json", R"({"name":"x","kind":"ssh","port":22})")},
       "informe host e usuário SSH\n"},
      {{"profiles", "save", d.file("list.json", "[]")}, d.path() + "/list.json: o perfil deve ser um objeto JSON\n"},
      {{"profiles", "save", d.file("text.json", "not json")}, d.path() + "/text.json: JSON inválido: "},
      {{"profiles", "save", d.path() + "/missing.json"}, "ler " + d.path() + "/missing.json: No such file or directory\n"},
      {{"profiles", "import", d.file("object.json", "{}")}, d.path() + "/object.json: os perfis devem ser uma lista JSON\n"},
      {{"profiles", "import", d.file("one-bad.json", R"([{"name":"ok","kind":"local"},{"kind":"bogus"}])")},
       "perfil 2: tipo de sessão ainda indisponível\n"},
      {{"profiles", "delete", ""}, "identificador do perfil inválido\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = runCli(withDir(d, c.args));
    EXPECT_EQ(r.code, 1);
    // Compares the beginning alone, because the text for invalid JSON goes on with a detail that
    // the table leaves out.
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  // The cases share one data directory, so this single listing shows that none of them left a
  // profile behind.
  auto listed = runCli(withDir(d, {"profiles", "list"}));
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "") << "nothing was stored";
}

TEST(Profiles, ListFollowsPages) {
  // More profiles than one page of the core holds.
  TempDir d;
  std::string batch = "[";
  // Starting at 1000 gives every name four digits, so name order equals number order and the last
  // of the 450 is p1449.
  for (int i = 0; i < 450; ++i) batch += (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(1000 + i) + R"(","kind":"local"})";
  batch += "]";
  auto imported = runCli(withDir(d, {"profiles", "import", d.file("many.json", batch)}));
  ASSERT_EQ(imported.code, 0) << imported.err;
  auto listed = runCli(withDir(d, {"profiles", "list"}));
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto l = lines(listed.out);
  // The count together with the first and last names shows that the pages were joined in order; a
  // lost or repeated page would change the count.
  ASSERT_EQ(l.size(), 450u);
  EXPECT_THAT(l.front(), StartsWith("p1000 "));
  EXPECT_THAT(l.back(), StartsWith("p1449 "));
}

TEST(Profiles, SaveUpdatesByNameShowAndJson) {
  TempDir d;
  // The spaces around the name are deliberate: v2 has the plain "web" and must still find this
  // profile, so the name is compared without them.
  const auto v1 = d.file("v1.json", R"({"name":" web ","kind":"ssh","host":"example.com","user":"ana","port":22})");
  const auto v2 = d.file("v2.json", R"({"name":"web","kind":"ssh","host":"::1","user":"root","port":2222,
                                       "jumpHosts":[{"host":"jump","user":"j","port":22,"keyPath":"/k/j"}]})");
  auto first = runCli(withDir(d, {"profiles", "save", v1}));
  ASSERT_EQ(first.code, 0) << first.err;
  auto second = runCli(withDir(d, {"profiles", "save", v2}));
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string id = idOf(first.out);
  EXPECT_EQ(idOf(second.out), id) << "the profile of the same name is updated";

  auto listed = runCli(withDir(d, {"profiles", "list"}));
  ASSERT_EQ(lines(listed.out).size(), 1u) << listed.out;
  // The table puts an IPv6 host in brackets to keep it apart from the port, while "profiles show"
  // below prints the bare ::1.
  EXPECT_EQ(listed.out, "web  ssh  root@[::1]:2222  " + id + "\n");

  // The same profile has to be found both by its name and by its id.
  for (const std::string& key : {std::string("web"), id}) {
    auto shown = runCli(withDir(d, {"profiles", "show", key}));
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, StartsWith("id: " + id + "\nname: web\nkind: ssh\nhost: ::1\nuser: root\nport: 2222\n"));
    EXPECT_THAT(shown.out, HasSubstr("\njumpHosts: j@jump:22 (/k/j)\n"));
  }
  auto asJSON = runCli(withDir(d, {"profiles", "show", "web", "--json"}));
  ASSERT_EQ(asJSON.code, 0) << asJSON.err;
  EXPECT_THAT(asJSON.out, StartsWith(R"({"id":")" + id + R"(","name":"web","kind":"ssh","host":"::1","user":"root","port":2222,)"));
  auto listJSON = runCli(withDir(d, {"profiles", "list", "--json"}));
  ASSERT_EQ(listJSON.code, 0) << listJSON.err;
  // The list holds one profile, so it must equal the output of "show --json" in brackets; the
  // substr() drops that output's final line break first.
  EXPECT_EQ(listJSON.out, "[" + asJSON.out.substr(0, asJSON.out.size() - 1) + "]\n");

  // Two profiles of one name: saving by that name is ambiguous, the id settles it.
  const auto batch = d.file("twins.json", R"([{"name":"twin","kind":"local"},{"name":"twin","kind":"local"}])");
  ASSERT_EQ(runCli(withDir(d, {"profiles", "import", batch})).code, 0);
  auto ambiguous = runCli(withDir(d, {"profiles", "save", d.file("twin.json", R"({"name":"twin","kind":"local"})")}));
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_EQ(ambiguous.err, "há 2 perfis com o nome twin; informe no arquivo o \"id\" do que deve ser atualizado\n");
  // web and the two twins make three: the refused save neither added a profile nor removed one.
  EXPECT_EQ(lines(runCli(withDir(d, {"profiles", "list"})).out).size(), 3u);
}

TEST(Profiles, UnknownOrAmbiguousNamesAreRefused) {
  TempDir d;
  const auto batch = d.file("b.json", R"([{"name":"twin","kind":"local"},{"name":"twin","kind":"local"},
                                         {"name":"solo","kind":"local"}])");
  ASSERT_EQ(runCli(withDir(d, {"profiles", "import", batch})).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The same store serves each case. An id in valid form that belongs to no profile gets the same
  // answer as an unknown name, and a name held by two profiles is refused instead of one being
  // picked.
  const Case cases[] = {
      {{"profiles", "delete", "nope"}, "perfil não encontrado: nope\n"},
      {{"profiles", "delete", "0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b"},
       "perfil não encontrado: 0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b\n"},
      {{"profiles", "delete", "twin"}, "há 2 perfis com o nome twin; use o id (profiles list)\n"},
      {{"profiles", "show", "nope"}, "perfil não encontrado: nope\n"},
      // A word no profile has is a host, as ssh takes it (so ~/.ssh/config aliases work); one
      // that cannot be a host is refused as neither.
      {{"ssh", "no/pe"}, "destino inválido: no/pe (use [usuário@]host ou um perfil salvo)\n"},
      {{"sftp", "twin"}, "há 2 perfis com o nome twin; use o id (profiles list)\n"},
      {{"ssh", "solo"}, "o perfil solo é do tipo local, não ssh (use kestrelvane local solo)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runCli(withDir(d, c.args));
    EXPECT_EQ(r.code, 1);
    // The whole text is compared here, so extra output on standard error fails the case as well.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(lines(runCli(withDir(d, {"profiles", "list"})).out).size(), 3u) << "nothing was deleted";
  // A name that belongs to a single profile is enough to delete it, which shows that the refusals
  // above come from the name and not from using a name at all.
  auto deleted = runCli(withDir(d, {"profiles", "delete", "solo"}));
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(lines(runCli(withDir(d, {"profiles", "list"})).out).size(), 2u);
}

TEST(Profiles, ListAlignsByDisplayWidth) {
  TempDir d;
  const auto batch = d.file("b.json", R"([{"name":"café","kind":"local"},{"name":"日本","kind":"local"},
                                         {"name":"Zé","kind":"local"},{"name":"web","kind":"ssh",
                                          "host":"fe80::1","user":"root","port":22}])");
  ASSERT_EQ(runCli(withDir(d, {"profiles", "import", batch})).code, 0);
  auto listed = runCli(withDir(d, {"profiles", "list"}));
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto l = lines(listed.out);
  // The widest names take four columns, so each name is padded to six. The two characters of 日本
  // fill four columns with six bytes, and Zé with its separate accent fills two and gets four
  // spaces; padding by bytes would shift both rows. Order ignores case: web comes before Zé,
  // though a capital Z has the lower byte value.
  ASSERT_EQ(l.size(), 4u) << listed.out;
  EXPECT_THAT(l[0], StartsWith("café  local  -                "));
  EXPECT_THAT(l[1], StartsWith("web   ssh    root@[fe80::1]:22  "));
  EXPECT_THAT(l[2], StartsWith("Ze\xCC\x81    local  -                ")) << "a combining accent takes no column";
  EXPECT_THAT(l[3], StartsWith("日本  local  -                ")) << "wide characters take two columns";
}

TEST(Profiles, LocalSessionByName) {
  TempDir d;
  // The directory goes into the JSON text unescaped, which works as long as its path has no quote
  // or backslash.
  const std::string profile = R"({"name":"aqui","kind":"local","localShell":"cmd","workingDirectory":")" + d.path() + R"("})";
  ASSERT_EQ(runCli(withDir(d, {"profiles", "save", d.file("aqui.json", profile)})).code, 0);
  // The text is typed into the session's shell: pwd shows where it started, and exit 4 ends it
  // with a code that can be recognised.
  auto r = runCli(withDir(d, {"local", "aqui"}), "pwd\nexit 4\n");
  // The shell's own code does not become the program's: a shell that ends with 4 gives exit code
  // 1, and the 4 appears in the message.
  EXPECT_EQ(r.code, 1);
  // The line ends in \r\n because the shell writes to a terminal, which turns each line feed into
  // that pair.
  EXPECT_THAT(r.out, HasSubstr(d.path() + "\r\n")) << "the saved directory";
  EXPECT_EQ(r.err, "terminal encerrado com código 4\n");
}

TEST(Core, MissingBesideTheProgramIsReported) {
  TempDir d;
  // The core is looked for in the program's own directory, so a copy placed alone in an empty one
  // cannot find it. The copy keeps the name kestrelvane, and the message must give the full path
  // that was tried.
  const std::string lone = d.path() + "/kestrelvane";
  std::filesystem::copy_file(cliPath(), lone);
  // The copy needs the right to execute, or the run would fail before the program could report
  // anything.
  std::filesystem::permissions(lone, std::filesystem::perms::owner_all);
  auto r = runCli({"hello"}, "", 30s, lone);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kestrelvane: iniciar " + d.path() + "/kestrelvane-core: No such file or directory\n");
}

}  // namespace
}  // namespace kv::cli::test
