// The core process as the front end sees it: start-up, frames, the control envelope, shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace kv::e2e {
namespace {

std::vector<std::string> strings(const json::Node* n) {
  std::vector<std::string> out;
  if (n == nullptr) return out;
  for (const auto& it : n->items) out.push_back(it.string);
  return out;
}

TEST(CoreLifecycle, ClosingInputEndsCleanly) {
  Core core;
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
  struct stat st {};
  ASSERT_EQ(::stat(core.dataDir().c_str(), &st), 0) << "the data directory is created";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CoreLifecycle, FatalFramesEndTheCoreWithTheirText) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"unknown kind", std::string("\0\0\0\x02\x04x", 6), "tipo de quadro IPC desconhecido"},
      {"empty frame", std::string("\0\0\0\0", 4) + "x", "quadro IPC vazio"},
      {"empty control", std::string("\0\0\0\x01\x01", 5), "tamanho do controle IPC inválido"},
      {"oversize control", std::string("\x00\x40\x00\x02\x01", 5), "tamanho do controle IPC inválido"},
      {"short terminal", std::string("\0\0\0\x02\x02x", 6), "tamanho do terminal IPC inválido"},
      {"cut payload", std::string("\0\0\0\x10\x01{}", 7), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    ASSERT_TRUE(core.writeRaw(c.bytes));
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
    EXPECT_EQ(core.stderrText(), std::string("encerrar IPC: ") + c.text + "\n");
  }
}

TEST(CoreLifecycle, InterruptAndTerminationStopTheCore) {
  for (int sig : {SIGINT, SIGTERM}) {
    Core core;
    ASSERT_TRUE(core.request("h", "hello"));
    ASSERT_TRUE(core.reply("h"));
    ::kill(core.pid(), sig);
    EXPECT_EQ(core.wait(), 0) << sig;
    EXPECT_EQ(core.stderrText(), "");
  }
}

TEST(CoreLifecycle, StalledOutputStopsTheCore) {
  Core core;
  // Never read the output: replies fill the pipe, the main loop blocks, the frame queue fills and
  // the reader gives up after its wait.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (!core.request("r" + std::to_string(i), "hello")) return;
    }
  });
  int code = core.wait(30s, /*drainOutput=*/false);
  writer.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(core.stderrText(), "encerrar IPC: fila IPC sem progresso\n");
}

TEST(CoreOptions, HelpUnknownOptionAndMissingConfigDirectory) {
  {
    Core core({.args = {"-h"}, .noDataDir = true});
    EXPECT_EQ(core.wait(), 0);
    EXPECT_NE(core.stderrText().find("diretório privado de dados"), std::string::npos);
  }
  {
    Core core({.args = {"--bogus"}, .noDataDir = true});
    EXPECT_EQ(core.wait(), 2);
    auto err = core.stderrText();
    EXPECT_NE(err.find("flag provided but not defined: -bogus"), std::string::npos) << err;
    EXPECT_NE(err.find("-data-dir"), std::string::npos) << err;
  }
  {
    Core core({.unsetEnv = {"HOME", "XDG_CONFIG_HOME"}, .noDataDir = true});
    EXPECT_EQ(core.wait(), 1);
    EXPECT_EQ(core.stderrText(), "diretório de dados indisponível\n");
  }
  {
    TempDir home;
    Core core({.env = {{"XDG_CONFIG_HOME", home.path() + "/cfg"}}, .noDataDir = true});
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
    struct stat st {};
    EXPECT_EQ(::stat((home.path() + "/cfg/Kestrelvane").c_str(), &st), 0) << "default data directory";
  }
}

TEST(ControlEnvelope, InvalidJSONGetsAnErrorWithEmptyID) {
  Core core;
  for (const char* bad : {"[1,2]", "not json", "{\"version\":1,", "{\"version\":\"1\"}", "{\"id\":1.5}"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(core.sendJSON(bad));
    auto m = core.readMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, R"({"event":"error","id":"","message":"controle JSON inválido","version":1})");
  }
  ASSERT_TRUE(core.request("after", "hello"));
  auto m = core.reply("after");
  ASSERT_TRUE(m) << "the core keeps running";
  EXPECT_EQ(m->str("event"), "result");
}

TEST(ControlEnvelope, ChecksBeforeDispatch) {
  Core core;
  struct Case {
    std::string json;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"version":2,"id":"a","op":"hello"})",
       R"({"event":"error","id":"a","message":"versão do contrato ou identificação de solicitação inválida","version":1})"},
      {R"({"version":1,"id":"","op":"hello"})",
       R"({"event":"error","id":"","message":"versão do contrato ou identificação de solicitação inválida","version":1})"},
      {R"({"id":"b","op":"hello"})",
       R"({"event":"error","id":"b","message":"versão do contrato ou identificação de solicitação inválida","version":1})"},
      {R"({"version":1,"id":"c","op":"HELLO"})",
       R"({"event":"error","id":"c","message":"operação não implementada","version":1})"},
      {R"({"version":1,"id":"d","op":"nope"})",
       R"({"event":"error","id":"d","message":"operação não implementada","version":1})"},
      {R"({"version":1,"id":"e","op":"files.unknown","session":"s-1"})",
       R"({"event":"error","id":"e","message":"operação não implementada","session":"s-1","version":1})"},
      {R"({"version":1,"id":"<&>","op":"x"})",
       R"({"event":"error","id":"\u003c\u0026\u003e","message":"operação não implementada","version":1})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core.sendJSON(c.json));
    auto m = core.readMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, c.reply);
  }
}

TEST(Hello, CapabilitiesAndPolicy) {
  Core core;
  // Member names in any case, unknown members ignored.
  ASSERT_TRUE(core.sendJSON(R"({"VERSION":1,"Id":"h1","Op":"hello","extra":{"x":[1,2]}})"));
  auto m = core.reply("h1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("event"), "result");
  EXPECT_EQ(m->num("protocolVersion"), 1);
  EXPECT_EQ(m->str("coreVersion"), "1.0.0");
  auto caps = strings(m->get("capabilities"));
  ASSERT_EQ(caps.size(), 30u);
  EXPECT_EQ(caps.front(), "workspace");
  EXPECT_EQ(std::vector<std::string>(caps.end() - 4, caps.end()),
            (std::vector<std::string>{"conpty", "serial-flow", "x11-wsl", "mosh-wsl"}));
  EXPECT_FALSE(m->boolean("managedPolicy"));
  EXPECT_FALSE(m->boolean("policyInvalid"));
  ASSERT_TRUE(m->get("blocked"));
  EXPECT_EQ(m->get("blocked")->type, json::Node::Type::kArray);
  EXPECT_TRUE(m->get("blocked")->items.empty());
  // Keys in ascending order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->node.members) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(Hello, EveryOpIsKnown) {
  // Ops whose handlers are missing answer "operação não implementada"; this only checks that
  // every known op gets exactly one reply, in order, without ending the core.
  Core core;
  const char* ops[] = {"hello", "profiles.list", "serial.list", "files.cancel", "s3.download", "desktop.clipboard.write"};
  int n = 0;
  for (const char* op : ops) {
    std::string id = "op" + std::to_string(n++);
    ASSERT_TRUE(core.request(id, op));
    ASSERT_TRUE(core.reply(id)) << op;
  }
}

}  // namespace
}  // namespace kv::e2e
