// Directory comparison through the core over a real sshd: listings in the server's order with
// their fingerprints, hashes, links and malformed paths refused, the entry and size limits, and
// the inspection slot (busy, cancel by id).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "harness.h"
#include "sftp_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSession = "c0ffee00-aaaa-4bbb-8ccc-000000000001";
const std::string kFirst = "c0ffee00-0000-4000-8000-000000000001";
const std::string kSecond = "c0ffee00-0000-4000-8000-000000000002";
const std::string kUnverified = "não foi possível verificar os dados da comparação";

class CompareE2E : public SftpUserSession {
 protected:
  CompareE2E() : SftpUserSession("unused-Pw-4", CoreOptions{}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SftpUserSession::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSftp(kSession));
  }

  static std::string args(const std::string& path, const std::string& id = kFirst) {
    return ",\"session\":\"" + kSession + "\",\"path\":" + jsonQuoted(path) + ",\"comparisonID\":\"" + id + "\"";
  }
  Message call(const std::string& op, const std::string& extra) {
    const std::string id = "r" + std::to_string(++counter_);
    EXPECT_TRUE(core_.request(id, op, extra));
    auto r = core_.reply(id, 30s);
    EXPECT_TRUE(r) << op;
    return r ? *r : Message{};
  }
  std::string outcome(const std::string& op, const std::string& extra) {
    Message m = call(op, extra);
    if (m.str("event") != "result") return m.str("message");
    return m.boolean("limitReached") ? "limit" : "ok";
  }

  void dir(const std::string& name) {
    fs::create_directory(remote(name));
    ASSERT_EQ(::lchown(remote(name).c_str(), uid_, gid_), 0);
  }
  static void setMtime(const std::string& path, long when) {
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
  }
};

TEST_F(CompareE2E, ListingsAndHashes) {
  ASSERT_NO_FATAL_FAILURE(dir("d"));
  ASSERT_NO_FATAL_FAILURE(remoteFile("d/b.txt", "bbb", 0640));
  ASSERT_NO_FATAL_FAILURE(dir("d/sub"));
  fs::create_symlink("b.txt", remote("d/ln"));
  setMtime(remote("d/b.txt"), 1700000000);

  Message listing = call("files.compare.list", args(remote("d")));
  ASSERT_EQ(listing.str("event"), "result") << listing.text;
  EXPECT_EQ(listing.str("session"), kSession);
  const json::Node* items = listing.get("items");
  ASSERT_TRUE(items && items->type == json::Node::Type::kArray) << listing.text;
  std::vector<std::string> names;
  for (const auto& it : items->items) {
    for (const auto& [k, v] : it.members) {
      if (k == "name") names.push_back(v.string);
    }
  }
  std::vector<std::string> order;  // the server lists in readdir's order, as this does
  for (const auto& e : fs::directory_iterator(remote("d"))) order.push_back(e.path().filename());
  EXPECT_EQ(names, order);
  EXPECT_NE(listing.text.find(R"({"name":"b.txt","kind":"file","size":3,"modified":1700000000,"permissions":416})"),
            std::string::npos)
      << listing.text;
  EXPECT_NE(listing.text.find(R"({"name":"ln","kind":"symlink",)"), std::string::npos) << listing.text;
  EXPECT_NE(listing.text.find(R"({"name":"sub","kind":"directory",)"), std::string::npos) << listing.text;

  ASSERT_NO_FATAL_FAILURE(dir("empty"));
  Message empty = call("files.compare.list", args(remote("empty")));
  EXPECT_NE(empty.text.find(R"("items":[])"), std::string::npos) << empty.text;

  Message hash = call("files.compare.hash", args(remote("d/b.txt")));
  ASSERT_EQ(hash.str("event"), "result") << hash.text;
  EXPECT_EQ(hash.str("sha256"), "3e744b9dc39389baf0c5a0660589b8402f3dbb49b89b3e75f2c9355852a3c677");
  EXPECT_NE(hash.text.find(R"("item":{"name":"b.txt","kind":"file","size":3,"modified":1700000000,"permissions":416})"),
            std::string::npos)
      << hash.text;

  fs::create_symlink(remote("d"), remote("ld"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"files.compare.list", remote("ld")},
      {"files.compare.hash", remote("ld/b.txt")},
      {"files.compare.hash", remote("d/ln")},
      {"files.compare.list", remote("d") + "/"},
      {"files.compare.list", "d"},
      {"files.compare.hash", remote("d")},
      {"files.compare.list", remote("d/b.txt")},
      {"files.compare.list", remote("missing")},
  };
  for (const auto& [op, path] : refused) EXPECT_EQ(outcome(op, args(path)), kUnverified) << op << " " << path;
  EXPECT_EQ(outcome("files.compare.list", args(remote("d"), "not-an-id")), kUnverified);
}

TEST_F(CompareE2E, Limits) {
  ASSERT_NO_FATAL_FAILURE(dir("many"));
  for (int i = 0; i < 4096; ++i) testpeer::writeFile(remote("many/f" + std::to_string(i)), "");
  EXPECT_EQ(outcome("files.compare.list", args(remote("many"))), "ok");
  testpeer::writeFile(remote("many/one-more"), "");
  Message over = call("files.compare.list", args(remote("many")));
  EXPECT_EQ(over.text, R"({"event":"result","id":")" + over.str("id") + R"(","limitReached":true,"session":")" +
                           kSession + R"(","version":1})");

  ASSERT_NO_FATAL_FAILURE(remoteFile("exact", std::string(8 << 20, 'z')));
  ASSERT_NO_FATAL_FAILURE(remoteFile("over", std::string((8 << 20) + 1, 'z')));
  EXPECT_EQ(outcome("files.compare.hash", args(remote("exact"))), "ok");
  EXPECT_EQ(outcome("files.compare.hash", args(remote("over"))), "limit");
}

TEST_F(CompareE2E, BusySlotAndCancel) {
  ASSERT_NO_FATAL_FAILURE(dir("d"));
  freezeServer(true);
  ASSERT_TRUE(core_.request("first", "files.compare.list", args(remote("d"))));
  EXPECT_EQ(outcome("files.compare.hash", args(remote("d"), kSecond)), kUnverified);
  EXPECT_EQ(outcome("files.compare.cancel", args("", kSecond)), "ok");  // not the running one
  EXPECT_FALSE(core_.reply("first", 300ms));
  EXPECT_EQ(outcome("files.compare.cancel", args("", kFirst)), "ok");
  auto first = core_.reply("first", 20s);
  freezeServer(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str("message"), kUnverified) << first->text;
  EXPECT_EQ(outcome("files.compare.list", args(remote("d"), kSecond)), "ok");
}

}  // namespace
}  // namespace kv::e2e
