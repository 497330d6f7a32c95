// Remote file management through the core over a real sshd: an SFTP-only session, listings in
// their order, each management op with its refusals, image previews and the inspection slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "files/test_images.h"
#include "harness.h"
#include "sftp_session.h"
#include "sshd.h"
#include "util/encoding.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;
using files::testing::png;

const std::string kSession = "5e551000-aaaa-4bbb-8ccc-000000000001";
const std::string kUnknown = "5e551000-aaaa-4bbb-8ccc-00000000dead";
const std::string kFirst = "c0000000-0000-4000-8000-000000000001";
const std::string kSecond = "c0000000-0000-4000-8000-000000000002";
const std::string kPreviewFailed = "Prévia indisponível. Selecione um PNG ou JPEG de até 2 MiB e 16 megapixels.";
const std::string kUnverified = "não foi possível verificar os dados da comparação";

class FilesE2E : public SftpUserSession {
 protected:
  FilesE2E() : SftpUserSession("unused-Pw-1", CoreOptions{.env = {{"TZ", "UTC0"}}}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SftpUserSession::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSftp(kSession));
  }

  // Sends `op` for the session with the extra members and returns its reply.
  Message call(const std::string& op, const std::string& extra = "", const std::string& session = kSession) {
    const std::string id = "r" + std::to_string(++counter_);
    EXPECT_TRUE(core_.request(id, op, ",\"session\":\"" + session + "\"" + extra));
    auto r = core_.reply(id, 30s);
    EXPECT_TRUE(r) << op;
    return r ? *r : Message{};
  }
  // "ok" for a result, the message for an error.
  std::string outcome(const std::string& op, const std::string& extra = "", const std::string& session = kSession) {
    Message m = call(op, extra, session);
    if (m.str("event") == "result") return "ok";
    return m.str("message");
  }

  std::string at(const std::string& name) const { return home_ + "/" + name; }
  void own(const std::string& name) { ASSERT_EQ(::lchown(at(name).c_str(), uid_, gid_), 0) << name; }
  void file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    testpeer::writeFile(at(name), content, fs::perms(mode));
    own(name);
  }
  void dir(const std::string& name) {
    fs::create_directory(at(name));
    own(name);
  }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, at(name));
    own(name);
  }
  mode_t modeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(at(name).c_str(), &st), 0) << name;
    return st.st_mode;
  }
};

TEST_F(FilesE2E, ListingsComeInOrderWithTheirEntries) {
  dir("B");
  dir("a");
  file("c.txt", "ccc");
  file("A.txt", "A", 0640);
  link("a", "ln");
  const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(at("A.txt").c_str(), times), 0);

  Message m = call("files.list", R"(,"path":"")");
  ASSERT_EQ(m.str("event"), "result") << m.text;
  EXPECT_EQ(m.str("path"), home_);
  const json::Node* entries = m.get("entries");
  ASSERT_TRUE(entries && entries->type == json::Node::Type::kArray) << m.text;
  std::vector<std::string> names;
  for (const auto& e : entries->items) {
    for (const auto& [k, v] : e.members) {
      if (k == "name") names.push_back(v.string);
    }
  }
  // The new user's home may hold the skeleton's dot files; those sort before these names.
  std::vector<std::string> ours;
  for (const auto& n : names) {
    if (n[0] != '.') ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"a", "B", "A.txt", "c.txt", "ln"}));
  const std::string aTxt = R"({"name":"A.txt","path":")" + home_ +
                           R"(/A.txt","directory":false,"size":1,"modified":"2023-11-14T22:13:20Z",)"
                           R"("mode":"-rw-r-----","type":"file","permissions":416})";
  EXPECT_NE(m.text.find(aTxt), std::string::npos) << m.text;
  EXPECT_NE(m.text.find(R"({"name":"ln","path":")" + home_ + R"(/ln","directory":false,)"), std::string::npos);
  EXPECT_NE(m.text.find(R"("mode":"Lrwxrwxrwx","type":"symlink")"), std::string::npos);

  dir("empty");
  Message empty = call("files.list", R"(,"path":"empty")");
  EXPECT_EQ(empty.str("path"), at("empty"));
  EXPECT_NE(empty.text.find(R"("entries":[])"), std::string::npos) << empty.text;

  // Names go out under the reply's escaping rules, in the name and in the path.
  dir("odd");
  file("odd/q\"<&\xff", "");
  Message odd = call("files.list", R"(,"path":"odd")");
  EXPECT_NE(odd.text.find(R"({"name":"q\"\u003c\u0026\ufffd","path":")" + home_ + R"(/odd/q\"\u003c\u0026\ufffd",)"),
            std::string::npos)
      << odd.text;
}

TEST_F(FilesE2E, ManagementOpsAndTheirRefusals) {
  file("A.txt", "A");
  file("c.txt", "c");
  file("suid", "s", 0755);
  ASSERT_EQ(::chmod(at("suid").c_str(), 04755), 0);
  dir("full");
  file("full/keep", "k");
  link("A.txt", "ln");

  struct Case {
    std::string op;
    std::string extra;
    std::string want;
  };
  const std::string badPath = "caminho do item remoto inválido";
  const std::string octal = "permissões inválidas; informe os bits octais de 000 a 777";
  const std::vector<Case> cases = {
      {"files.mkdir", R"(,"remotePath":"new")", "ok"},
      {"files.mkdir", R"(,"remotePath":"new/b")", "ok"},
      {"files.mkdir", R"(,"remotePath":"a/b/")", badPath},
      {"files.mkdir", R"(,"remotePath":"./a")", badPath},
      {"files.mkdir", R"(,"remotePath":"a//b")", badPath},
      {"files.mkdir", R"(,"remotePath":"/")", badPath},
      {"files.mkdir", R"(,"remotePath":".")", badPath},
      {"files.mkdir", R"(,"remotePath":"../x")", badPath},
      {"files.rename", R"(,"remotePath":"new","newPath":"moved")", "ok"},
      {"files.rename", R"(,"remotePath":"A.txt","newPath":"c.txt")", "já existe um item nesse caminho"},
      {"files.rename", R"(,"remotePath":"ln","newPath":"ln2")", "ok"},
      {"files.remove", R"(,"remotePath":"moved/b")", "ok"},
      {"files.remove", R"(,"remotePath":"moved")", "ok"},
      {"files.remove", R"(,"remotePath":"ln2")", "ok"},
      {"files.chmod", R"(,"remotePath":"A.txt","mode":511)", "ok"},
      {"files.chmod", R"(,"remotePath":"A.txt","mode":512)", octal},
      {"files.chmod", R"(,"remotePath":"A.txt","mode":-1)", octal},
      {"files.chmod", R"(,"remotePath":"A.txt")", "informe as permissões do item"},
      {"files.chmod", R"(,"remotePath":"A.txt","mode":null)", "informe as permissões do item"},
      {"files.chmod", R"(,"remotePath":"suid","mode":448)", "ok"},
      {"files.edit.list", "", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op, c.extra), c.want) << c.op << c.extra;

  EXPECT_FALSE(fs::exists(at("moved")));
  EXPECT_TRUE(fs::exists(at("A.txt")));  // the link was renamed and removed, not its target
  EXPECT_EQ(modeOf("A.txt") & 07777, 0777u);
  EXPECT_EQ(modeOf("suid") & 07777, 04700u);  // setuid carried over

  // A non-empty directory is refused by the server itself; nothing below it is touched.
  const std::string full = outcome("files.remove", R"(,"remotePath":"full")");
  EXPECT_NE(full, "ok");
  EXPECT_EQ(testpeer::readFile(at("full/keep")), "k");

  EXPECT_EQ(outcome("files.list", R"(,"path":"")", kUnknown), "sessão inexistente ou encerrada");
}

TEST_F(FilesE2E, PreviewBounds) {
  const std::string image = png(8192, 1953);
  file("ok.png", image);
  file("huge.png", png(8192, 1954));
  link("ok.png", "ln.png");

  Message ok = call("files.preview", R"(,"path":)" + jsonQuoted(at("ok.png")) + R"(,"comparisonID":")" + kFirst + "\"");
  ASSERT_EQ(ok.str("event"), "result") << ok.text;
  auto decoded = base64Decode(ok.str("image"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, image);

  for (const std::string& path : {at("huge.png"), at("ln.png"), std::string("ok.png"), at("ok.png") + "/"}) {
    EXPECT_EQ(outcome("files.preview", R"(,"path":)" + jsonQuoted(path) + R"(,"comparisonID":")" + kFirst + "\""),
              kPreviewFailed)
        << path;
  }
  EXPECT_EQ(outcome("files.preview", R"(,"path":)" + jsonQuoted(at("ok.png")) + R"(,"comparisonID":"not-an-id")"),
            kUnverified);
}

TEST_F(FilesE2E, OneInspectionPerSessionAndCancelByID) {
  file("ok.png", png(10, 10));
  const std::string preview = R"(,"path":)" + jsonQuoted(at("ok.png")) + R"(,"comparisonID":")";

  freezeServer(true);
  ASSERT_TRUE(core_.request("first", "files.preview", ",\"session\":\"" + kSession + "\"" + preview + kFirst + "\""));
  // The slot is taken as soon as the request is handled; the busy answer comes at once.
  Message busy = call("files.preview", preview + kSecond + "\"");
  EXPECT_EQ(busy.str("message"), kUnverified) << busy.text;
  EXPECT_EQ(outcome("files.compare.cancel", R"(,"comparisonID":")" + kSecond + "\""), "ok");  // not the running one
  EXPECT_FALSE(core_.reply("first", 300ms));                                                  // still running
  EXPECT_EQ(outcome("files.compare.cancel", R"(,"comparisonID":")" + kFirst + "\""), "ok");
  auto first = core_.reply("first", 20s);
  freezeServer(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str("message"), kPreviewFailed) << first->text;

  // The slot is free again.
  Message again = call("files.preview", preview + kSecond + "\"");
  EXPECT_EQ(again.str("event"), "result") << again.text;
  // Cancelling an empty slot, or one of a session that does not exist, is still an empty result.
  EXPECT_EQ(outcome("files.compare.cancel", R"(,"comparisonID":")" + kFirst + "\""), "ok");
  EXPECT_EQ(outcome("files.compare.cancel", R"(,"comparisonID":")" + kFirst + "\"", kUnknown), "ok");
}

TEST_F(FilesE2E, AListingTooLargeForAReplyIsRefused) {
  // Names near the longest a file system takes, each entry about 700 bytes of JSON: 8,000 of them
  // are well over the 4 MiB reply, 5,000 well under it.
  const std::string stem(240, 'n');
  struct Case {
    std::string dir;
    int count;
    std::string want;
  } cases[] = {
      {"big", 8000, "resposta IPC acima do limite"},
      {"fits", 5000, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    dir(c.dir);
    for (int i = 0; i < c.count; ++i) {
      const std::string p = at(c.dir + "/" + stem + std::to_string(c.count - 1 - i));
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << p;
      ::close(fd);
    }
    Message m = call("files.list", R"(,"path":)" + jsonQuoted(c.dir));
    EXPECT_EQ(m.str("event") == "result" ? "ok" : m.str("message"), c.want);
    if (c.want != "ok") continue;
    // Every entry, in order, read over many directory rounds.
    const json::Node* entries = m.get("entries");
    ASSERT_TRUE(entries && entries->type == json::Node::Type::kArray);
    ASSERT_EQ(entries->items.size(), static_cast<std::size_t>(c.count));
    std::vector<std::string> names;
    for (const auto& e : entries->items) {
      for (const auto& [k, v] : e.members) {
        if (k == "name") names.push_back(v.string);
      }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), stem + "0");
  }
  EXPECT_EQ(outcome("files.list", R"(,"path":"")"), "ok");  // the session goes on
}

TEST_F(FilesE2E, ClosingTheSessionEndsItsOperations) {
  dir("d");
  struct Case {
    std::string session, op, extra;
  } cases[] = {
      {"5e551000-aaaa-4bbb-8ccc-0000000000a1", "files.list", R"(,"path":"d")"},
      {"5e551000-aaaa-4bbb-8ccc-0000000000a2", "files.mkdir", R"(,"remotePath":)" + jsonQuoted(at("d/new"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_NO_FATAL_FAILURE(openSftp(c.session));
    freezeServer(true);
    ASSERT_TRUE(core_.request("op", c.op, ",\"session\":\"" + c.session + "\"" + c.extra));
    EXPECT_EQ(outcome("session.close", "", c.session), "ok");
    freezeServer(false);
    // Closing the session also closes the SFTP channel under the op: the reply is still the
    // session's end, and the session is gone for every request after the close.
    auto r = core_.reply("op", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->str("message"), "context canceled") << r->text;
    EXPECT_EQ(outcome(c.op, c.extra, c.session), "sessão inexistente ou encerrada");
    EXPECT_EQ(outcome("session.close", "", c.session), "sessão inexistente ou encerrada");
  }
  EXPECT_EQ(outcome("files.list", R"(,"path":"d")"), "ok");  // the other session goes on
}

}  // namespace
}  // namespace kv::e2e
