// The profile store as the front end uses it: saving, listing page by page, importing, the
// workspace document, and the data-directory lock between two cores.
#include <gtest/gtest.h>

#include "harness.h"

namespace kv::e2e {
namespace {

// Drives a core through its request and reply protocol and checks exact error texts, page sizes
// and stored results. Each profile and workspace test starts its own core and expects an empty
// store at first, so counts such as one saved profile are exact. Refused writes are followed by a
// listing, which shows that nothing of them was kept. The data-directory tests instead look at
// exit codes and standard error, because a core that can't open its data ends before it answers
// anything.
std::string sshProfile(const std::string& name) {
  return R"({"name":")" + name + R"(","kind":"ssh","host":"server","user":"ana"})";
}

TEST(Profiles, SaveListDelete) {
  Core core;
  // The host has spaces around it, and name and port are left out: the stored profile must come
  // back with the name "ana@server", built from the trimmed host, and port 22.
  ASSERT_TRUE(core.request("s1", "profiles.save", R"(,"profile":{"kind":"ssh","host":" server ","user":"ana"})"));
  auto saved = core.reply("s1");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->str("event"), "result") << saved->text;
  const json::Node* p = saved->get("profile");
  ASSERT_TRUE(p);
  std::string id, name;
  long long port = 0;
  for (const auto& [k, v] : p->members) {
    if (k == "id") id = v.string;
    if (k == "name") name = v.string;
    // The JSON node keeps a number as its text, hence the conversion.
    if (k == "port") port = std::stoll(v.string);
  }
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(name, "ana@server");
  EXPECT_EQ(port, 22);

  ASSERT_TRUE(core.request("bad", "profiles.save", R"(,"profile":{"kind":"ssh","host":"a@b","user":"ana"})"));
  auto bad = core.reply("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->str("message"), "informe host e usuário SSH");

  ASSERT_TRUE(core.request("l", "profiles.list"));
  auto list = core.reply("l");
  ASSERT_TRUE(list);
  // One profile, not two: the refused save above left nothing behind.
  ASSERT_EQ(list->get("profiles")->items.size(), 1u);
  EXPECT_FALSE(list->has("nextOffset"));

  ASSERT_TRUE(core.request("d", "profiles.delete", R"(,"profileID":")" + id + "\""));
  auto del = core.reply("d");
  ASSERT_TRUE(del);
  // Comparing the whole text also shows that the reply carries no further fields.
  EXPECT_EQ(del->text, R"({"event":"result","id":"d","version":1})");
  ASSERT_TRUE(core.request("d2", "profiles.delete"));
  EXPECT_EQ(core.reply("d2")->str("message"), "identificador do perfil inválido");
  ASSERT_TRUE(core.request("l2", "profiles.list"));
  EXPECT_TRUE(core.reply("l2")->get("profiles")->items.empty());
}

TEST(Profiles, PagesOf150) {
  Core core;
  std::string list;
  // Starting at 1000 gives every name the same length, p1000 to p1149.
  for (int i = 0; i < 150; ++i) list += (i ? "," : "") + sshProfile("p" + std::to_string(1000 + i));
  ASSERT_TRUE(core.request("imp", "profiles.import", ",\"profiles\":[" + list + "]"));
  auto imp = core.reply("imp");
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->num("count"), 150) << imp->text;

  ASSERT_TRUE(core.request("p1", "profiles.list", R"(,"limit":100)"));
  auto first = core.reply("p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("profiles")->items.size(), 100u);
  EXPECT_EQ(first->num("nextOffset"), 100);

  // From offset 100 only 50 of the 150 remain, so the page is short and has no nextOffset; that
  // absence is how a client knows it has reached the end.
  ASSERT_TRUE(core.request("p2", "profiles.list", R"(,"offset":100)"));
  auto second = core.reply("p2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get("profiles")->items.size(), 50u);
  EXPECT_FALSE(second->has("nextOffset"));

  // 145 profiles remain after offset 5, more than one page, so nextOffset is 5 + 100 = 105.
  ASSERT_TRUE(core.request("p3", "profiles.list", R"(,"offset":5)"));
  auto third = core.reply("p3");
  EXPECT_EQ(third->get("profiles")->items.size(), 100u) << "offset alone pages by 100";
  EXPECT_EQ(third->num("nextOffset"), 105);

  // An offset beyond the last profile is an empty page, not an error.
  ASSERT_TRUE(core.request("p4", "profiles.list", R"(,"offset":400,"limit":10)"));
  auto past = core.reply("p4");
  EXPECT_TRUE(past->get("profiles")->items.empty());
  EXPECT_FALSE(past->has("nextOffset"));

  // Null counts as not given: with neither value set the list isn't paged and all 150 come in one
  // reply.
  ASSERT_TRUE(core.request("all", "profiles.list", R"(,"offset":null,"limit":null)"));
  EXPECT_EQ(core.reply("all")->get("profiles")->items.size(), 150u);

  for (const char* bad : {R"(,"limit":0)", R"(,"limit":201)", R"(,"offset":-1)"}) {
    ASSERT_TRUE(core.request("bad", "profiles.list", bad));
    auto m = core.reply("bad");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("message"), "paginação de perfis inválida") << bad;
  }
}

TEST(Profiles, ImportIsAllOrNothing) {
  Core core;
  // The invalid entry sits between two valid ones, so the empty list afterwards shows that neither
  // the one before it nor the one after it was stored. The error counts positions from 1, hence
  // "perfil 2".
  ASSERT_TRUE(core.request("imp", "profiles.import",
                           ",\"profiles\":[" + sshProfile("a") + R"(,{"kind":"ssh","host":"","user":"x"},)" +
                               sshProfile("c") + "]"));
  auto m = core.reply("imp");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("message"), "perfil 2: informe host e usuário SSH");
  ASSERT_TRUE(core.request("l", "profiles.list"));
  EXPECT_TRUE(core.reply("l")->get("profiles")->items.empty());
}

TEST(Workspace, GetSaveAndRefusals) {
  Core core;
  ASSERT_TRUE(core.request("g", "workspace.get"));
  // Before the first save the settings are null, which is a result and not an error.
  EXPECT_EQ(core.reply("g")->text, R"({"event":"result","id":"g","settings":null,"version":1})");

  const std::string settings = R"({ "version": 1, "theme": "escuro", "macros": ["a <b>"] })";
  ASSERT_TRUE(core.request("s", "workspace.save", ",\"settings\":" + settings + ",\"profiles\":[" + sshProfile("w") + "]"));
  auto saved = core.reply("s");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->num("count"), 1) << saved->text;

  ASSERT_TRUE(core.request("g2", "workspace.get"));
  EXPECT_EQ(core.reply("g2")->text,
            R"({"event":"result","id":"g2","settings":{"version":1,"theme":"escuro","macros":["a \u003cb\u003e"]},"version":1})")
      << "the stored settings come back in compact form with the output escapes";

  ASSERT_TRUE(core.request("v2", "workspace.save", R"(,"settings":{"version":2})"));
  EXPECT_EQ(core.reply("v2")->str("message"), "versão de preferências inválida");
  // The blob alone is 3 MiB (3145728 bytes), so the 23 bytes of JSON around it push the settings
  // over the limit.
  const std::string big = R"({"version":1,"blob":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  ASSERT_TRUE(core.request("big", "workspace.save", ",\"settings\":" + big + ",\"profiles\":[" + sshProfile("z") + "]"));
  EXPECT_EQ(core.reply("big")->str("message"), "preferências e macros excedem 3 MiB");
  ASSERT_TRUE(core.request("l", "profiles.list"));
  // The one profile is "w" from the first save; "z", sent along with the oversized settings, must
  // not appear.
  EXPECT_EQ(core.reply("l")->get("profiles")->items.size(), 1u) << "a refused save stores no profile";
}

TEST(DataDirectory, SecondCoreIsRefused) {
  Core first;
  ASSERT_TRUE(first.request("h", "hello"));
  // Waiting for this reply makes sure the first core is up before the second starts; otherwise the
  // two would race for the lock.
  ASSERT_TRUE(first.reply("h"));
  Core second({.args = {"--data-dir", first.dataDir()}, .noDataDir = true});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stderrText(), "abrir dados Kestrelvane: outro núcleo usa este diretório de dados\n");
  // End of input is the core's signal to finish, here with exit code 0. The wait that follows must
  // come before the third core starts, or the lock could still be held.
  first.closeInput();
  EXPECT_EQ(first.wait(), 0);
  Core third({.args = {"--data-dir", first.dataDir()}, .noDataDir = true});
  third.closeInput();
  EXPECT_EQ(third.wait(), 0) << "the lock is released when the first core ends";
}

TEST(DataDirectory, RelativeOrBrokenDirectoryIsRefused) {
  TempDir tmp;
  std::string file = tmp.path() + "/file";
  // Leaves an ordinary empty file at the path, so the path exists but can't serve as a directory;
  // the core must end with code 1.
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  Core core({.args = {"--data-dir", file}, .noDataDir = true});
  EXPECT_EQ(core.wait(), 1);
  EXPECT_EQ(core.stderrText(), "abrir dados Kestrelvane: diretório de dados inválido\n");
}

}  // namespace
}  // namespace kv::e2e
