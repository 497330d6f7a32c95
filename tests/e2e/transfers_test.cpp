// Transfers through the core over a real sshd (SFTP-only session): uploads and downloads of 0 B,
// 1 B and 100 MiB with their progress events, the replacement that keeps owner, group and the
// setuid bit, cancellation with nothing left behind, the refusals of the host, and a transfer
// ended by its session.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "harness.h"
#include "sftp_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSession = "7a000000-aaaa-4bbb-8ccc-000000000001";
// No test opens this id, so a request carrying it comes from a session that does not own the
// transfer.
const std::string kOther = "7a000000-aaaa-4bbb-8ccc-0000000000ff";
const std::string kTransfer = "7b000000-0000-4000-8000-000000000001";
const std::string kTransfer2 = "7b000000-0000-4000-8000-000000000002";

// Names beginning with ".kestrelvane-" in `dir`.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator does not descend into subdirectories, so only names directly in dir are checked.
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".kestrelvane-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Each test gets an open SFTP session kSession and its own temporary directory local_ for the
// local side. The remote side is home_ on the same machine, so tests prepare and inspect remote
// files directly on disk, without going through the core.
class TransfersE2E : public SftpUserSession {
 protected:
  TransfersE2E() : SftpUserSession("unused-Pw-2", CoreOptions{}) {}

  void SetUp() override {
    // A fatal assertion returns only from the function it is in. The wrapper stops SetUp here as
    // well, so no session is opened on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(SftpUserSession::SetUp());
    local_ = testpeer::makeTempDir("kv-xfer-local");
    ASSERT_NO_FATAL_FAILURE(openSftp(kSession));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(local_, ec);
  }

  static std::function<bool(const Message&)> replyTo(const std::string& id) {
    // The id is captured by value because the predicate outlives the call that made it. Progress
    // events carry no id, so they never pass for a reply.
    return [id](const Message& m) {
      return m.str("id") == id && (m.str("event") == "result" || m.str("event") == "error");
    };
  }

  // Only a bound for a hung core: a 100 MiB transfer under TSan on a loaded two-core machine
  // takes over a minute.
  std::optional<Message> next(const std::function<bool(const Message&)>& want,
                              std::chrono::milliseconds timeout = 300s) {
    return core_.next(want, timeout);
  }

  // Sends a request for the session and returns its id.
  std::string send(const std::string& op, const std::string& extra, const std::string& session = kSession) {
    // The counter gives each request a new id (r1, r2 and so on), so a reply can be matched to its
    // request even when several are outstanding.
    const std::string id = "r" + std::to_string(++counter_);
    EXPECT_TRUE(core_.request(id, op, ",\"session\":\"" + session + "\"" + extra));
    return id;
  }
  Message call(const std::string& op, const std::string& extra, const std::string& session = kSession) {
    // This blocks until the reply comes, so a test that must act while a transfer runs uses send()
    // and waits later. On a timeout the failure is recorded and an empty Message is returned,
    // which lets the caller's own checks run instead of dereferencing nothing.
    auto r = next(replyTo(send(op, extra, session)));
    EXPECT_TRUE(r) << op;
    return r ? *r : Message{};
  }
  static std::string transferArgs(const std::string& local, const std::string& remote, bool overwrite,
                                  const std::string& transferID) {
    std::string s = ",\"localPath\":" + jsonQuoted(local) + ",\"remotePath\":" + jsonQuoted(remote) +
                    ",\"overwrite\":" + (overwrite ? "true" : "false");
    // An empty transferID leaves the field out altogether rather than sending "", and such a
    // transfer reports no progress.
    if (!transferID.empty()) s += ",\"transferID\":\"" + transferID + "\"";
    return s;
  }

  std::string local(const std::string& name) const { return local_ + "/" + name; }
  void expectNothingLeft() {
    EXPECT_TRUE(leftovers(home_).empty());
    EXPECT_TRUE(leftovers(local_).empty());
  }

  std::string local_;
};

TEST_F(TransfersE2E, UploadsAndDownloadsArriveWithProgress) {
  // The last size is 100 << 20 = 104857600 bytes. The empty file covers the case where the first
  // and last events both report 0 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = bytesOf(size, size + 5);
    testpeer::writeFile(local("up"), data, fs::perms(0640));
    const auto total = static_cast<long long>(size);
    // The upload has to come first: the download reads back the remote "f" it created. Both use
    // kTransfer, which is free again once the upload has replied.
    for (const bool up : {true, false}) {
      SCOPED_TRACE(up ? "upload" : "download");
      const std::string op = up ? "files.upload" : "files.download";
      const std::string args = up ? transferArgs(local("up"), remote("f"), false, kTransfer)
                                  : transferArgs(local("down"), remote("f"), false, kTransfer);
      Message r = call(op, args);
      ASSERT_EQ(r.str("event"), "result") << r.text;
      EXPECT_FALSE(r.has("cancelled"));
      EXPECT_EQ(testpeer::readFile(up ? remote("f") : local("down")), data);
      // The checks below need the events of this direction alone. An upload's closing "verify"
      // still in the list would fail the download's test that everything in between is "copy".
      auto events = core_.progressOf(kTransfer);
      // The smallest valid sequence is an opening "copy" at 0 and a closing "verify" at the total.
      // Asserting it here also makes front() and back() valid.
      ASSERT_GE(events.size(), 2u);
      for (const auto& e : events) {
        EXPECT_EQ(e.str("session"), kSession);
        EXPECT_EQ(e.num("total"), total);
        EXPECT_EQ(e.num("version"), 1);
        EXPECT_FALSE(e.has("id"));
      }
      EXPECT_EQ(events.front().num("bytes"), 0);
      EXPECT_EQ(events.front().str("phase"), "copy");
      EXPECT_EQ(events.back().num("bytes"), total);
      EXPECT_EQ(events.back().str("phase"), "verify");
      // In between only the reports of time passing before a read: "copy", never going back. How
      // many depends on how long the copy took; an empty file is read once, so at most one.
      long long before = 0;
      // The first and last events are skipped, as they were checked above. With just two events
      // the body never runs.
      for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].str("phase"), "copy") << events[i].text;
        EXPECT_GE(events[i].num("bytes"), before) << events[i].text;
        EXPECT_LE(events[i].num("bytes"), total) << events[i].text;
        before = events[i].num("bytes");
      }
      if (size == 0) {
        EXPECT_LE(events.size(), 3u);
      }
      expectNothingLeft();
    }
    struct stat st {};
    ASSERT_EQ(::stat(remote("f").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A new
    // remote file takes the mode of the local source, 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, uid_);
    ASSERT_EQ(::stat(local("down").c_str(), &st), 0);
    // The downloaded file is 0600 although its remote source is 0640: the remote mode is not
    // carried over.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Both destinations must go before the next size, because these transfers do not overwrite and
    // would be refused if the file existed.
    fs::remove(remote("f"));
    fs::remove(local("down"));
  }
}

TEST_F(TransfersE2E, WithoutATransferIDThereAreNoEventsAndNoCancel) {
  remoteFile("f", bytesOf(3 << 20, 1));
  Message r = call("files.download", transferArgs(local("down"), remote("f"), false, ""));
  ASSERT_EQ(r.str("event"), "result") << r.text;
  // Without an id there is nothing to filter on, so every event the core object has kept is
  // examined.
  for (const auto& e : core_.events) EXPECT_NE(e.str("event"), "files.progress") << e.text;
  EXPECT_EQ(testpeer::readFile(local("down")), bytesOf(3 << 20, 1));
}

TEST_F(TransfersE2E, OverwriteKeepsOwnerGroupAndSetuidMode) {
  // The modes differ on purpose: the local source is 0600 and the existing target 04750. Replacing
  // must keep 04750, whereas an upload to a new name takes the source's mode.
  remoteFile("tool", "old", 04750);
  testpeer::writeFile(local("tool"), "new build", fs::perms(0600));
  Message r = call("files.upload", transferArgs(local("tool"), remote("tool"), true, ""));
  ASSERT_EQ(r.str("event"), "result") << r.text;
  struct stat st {};
  ASSERT_EQ(::stat(remote("tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_EQ(testpeer::readFile(remote("tool")), "new build");

  // The target now exists, so the same upload without overwrite is refused. The download below
  // meets the same rule on the local side, and the file in its way must keep its content.
  Message refused = call("files.upload", transferArgs(local("tool"), remote("tool"), false, ""));
  EXPECT_EQ(refused.str("message"), "destino remoto já existe");
  testpeer::writeFile(local("mine"), "mine");
  refused = call("files.download", transferArgs(local("mine"), remote("tool"), false, ""));
  EXPECT_EQ(refused.str("message"), "destino local já existe");
  EXPECT_EQ(testpeer::readFile(local("mine")), "mine");
  expectNothingLeft();
}

TEST_F(TransfersE2E, CancelRepliesCancelledAndLeavesNothing) {
  // 256 << 20 is 268435456 bytes, large enough for the copy to be still running when the first
  // progress arrives and the server is stopped.
  const std::string data = bytesOf(256u << 20, 3);
  testpeer::writeFile(local("big"), data);
  remoteFile("big", data);
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "upload" : "download");
    // send() is used because the transfer's reply comes only after the cancel below; call() would
    // wait for the whole copy.
    const std::string id = up ? send("files.upload", transferArgs(local("big"), remote("new"), false, kTransfer))
                              : send("files.download", transferArgs(local("new"), remote("big"), false, kTransfer));
    // Stop the server once bytes are moving, so that the cancel lands mid-copy.
    auto moving = next([](const Message& m) { return m.str("event") == "files.progress" && m.num("bytes") > 0; });
    ASSERT_TRUE(moving);
    ASSERT_EQ(moving->str("phase"), "copy") << "the copy ended before the test could stop it";
    freezeServer(true);
    // The server is still stopped here, so the cancel has to be answered without its help. The
    // transfer's own reply is awaited only after the server runs again.
    Message c = call("files.cancel", ",\"transferID\":\"" + kTransfer + "\"");
    EXPECT_EQ(c.str("event"), "result") << c.text;
    freezeServer(false);
    auto r = next(replyTo(id));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->str("event"), "result") << r->text;
    // A cancelled transfer ends with a result marked cancelled, not with an error. Closing the
    // session instead gives an error, as the last test shows.
    EXPECT_TRUE(r->boolean("cancelled")) << r->text;
    EXPECT_FALSE(fs::exists(up ? remote("new") : local("new")));
    expectNothingLeft();
    // The returned events are not needed. The call takes them out of the kept list before the
    // download reuses the same id.
    core_.progressOf(kTransfer);
    // The id is free again, and cancelling it now finds nothing.
    Message again = call("files.cancel", ",\"transferID\":\"" + kTransfer + "\"");
    EXPECT_EQ(again.str("message"), "transferência não está ativa nesta sessão");
  }
}

TEST_F(TransfersE2E, RunningTransferRefusesItsIDAndOtherSessionsCancel) {
  remoteFile("f", bytesOf(8 << 20, 4));
  testpeer::writeFile(local("up"), "x");
  // Stopping the server before the download is sent keeps it unfinished while the three requests
  // below are refused.
  freezeServer(true);
  const std::string first = send("files.download", transferArgs(local("down"), remote("f"), false, kTransfer));
  // Its paths differ from the running download's, so the shared transfer id is the only clash.
  Message dup = call("files.upload", transferArgs(local("up"), remote("g"), false, kTransfer));
  EXPECT_EQ(dup.str("message"), "transferência já iniciada");
  // An unopened session gets the same answer as a cancel of nothing, not the unknown-session error
  // that files.download gives in HostRefusals.
  Message foreign = call("files.cancel", ",\"transferID\":\"" + kTransfer + "\"", kOther);
  EXPECT_EQ(foreign.str("message"), "transferência não está ativa nesta sessão");
  // The session and id are right and the transfer is running, yet asking for a pause is refused
  // for this upload-or-download id just as if it were not active.
  Message pause = call("files.cancel", ",\"transferID\":\"" + kTransfer + "\",\"pause\":true");
  EXPECT_EQ(pause.str("message"), "transferência não está ativa nesta sessão");
  freezeServer(false);
  auto r = next(replyTo(first));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str("event"), "result") << r->text;
  // Finishing without the cancelled mark, and with the full content, shows that the refused
  // requests did not touch the running download.
  EXPECT_FALSE(r->has("cancelled"));
  EXPECT_EQ(testpeer::readFile(local("down")), bytesOf(8 << 20, 4));
}

TEST_F(TransfersE2E, HostRefusals) {
  const std::string valid = "7c000000-0000-4000-8000-000000000003";
  // extra is raw JSON placed after the session field, so a row can leave out or combine fields
  // that transferArgs would always write.
  struct Case {
    const char* name;
    std::string op;
    std::string extra;
    std::string session;
    std::string message;
  };
  const std::string paths = ",\"localPath\":\"/tmp/x\",\"remotePath\":\"x\"";
  // Both resume fields are well formed. The rows using them each break one other condition: an
  // upload, overwrite set, no transfer id, or no download kept under that id.
  const std::string resume = ",\"resumeID\":\"" + valid + "\",\"resumeSession\":\"" + kSession + "\"";
  const std::vector<Case> cases = {
      {"unknown session", "files.download", paths, kOther, "sessão inexistente ou encerrada"},
      {"bad transfer id", "files.download", paths + ",\"transferID\":\"nope\"", kSession,
       "identificador de transferência inválido"},
      {"resume on an upload", "files.upload", paths + resume + ",\"transferID\":\"" + kTransfer + "\"", kSession,
       "Não foi possível retomar este download."},
      {"resume with overwrite", "files.download",
       paths + resume + ",\"overwrite\":true,\"transferID\":\"" + kTransfer + "\"", kSession,
       "Não foi possível retomar este download."},
      {"resume without a transfer id", "files.download", paths + resume, kSession,
       "Não foi possível retomar este download."},
      {"resume session alone", "files.download",
       paths + ",\"resumeSession\":\"" + kSession + "\",\"transferID\":\"" + kTransfer + "\"", kSession,
       "Não foi possível retomar este download."},
      {"nothing retained to resume", "files.download", paths + resume + ",\"transferID\":\"" + kTransfer + "\"",
       kSession, "Não foi possível retomar este download."},
      {"empty paths", "files.upload", ",\"transferID\":\"" + kTransfer + "\"", kSession,
       "origem e destino são obrigatórios"},
      {"cancel of nothing", "files.cancel", ",\"transferID\":\"" + kTransfer + "\"", kSession,
       "transferência não está ativa nesta sessão"},
  };
  for (const Case& c : cases) {
    // The resume rows all expect the same message, so the row's name is what tells them apart in a
    // failure.
    SCOPED_TRACE(c.name);
    Message r = call(c.op, c.extra, c.session);
    EXPECT_EQ(r.str("event"), "error") << r.text;
    EXPECT_EQ(r.str("message"), c.message);
  }
  // Several rows carry kTransfer, so an empty list means that none of the refused requests
  // reported any progress.
  EXPECT_TRUE(core_.progressOf(kTransfer).empty());
}

TEST_F(TransfersE2E, ClosingTheSessionEndsItsTransfer) {
  remoteFile("f", bytesOf(8 << 20, 6));
  // A stopped server keeps the download from finishing before the session is closed, so the close
  // is certain to find it running.
  freezeServer(true);
  const std::string id = send("files.download", transferArgs(local("down"), remote("f"), false, kTransfer));
  Message closed = call("session.close", "");
  EXPECT_EQ(closed.str("event"), "result") << closed.text;
  freezeServer(false);
  auto r = next(replyTo(id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str("event"), "error") << r->text;
  // The transfer still gets its own reply after the session has closed, so a client waiting on
  // that request id is not left hanging.
  EXPECT_EQ(r->str("message"), "context canceled");
  EXPECT_FALSE(fs::exists(local("down")));
  EXPECT_TRUE(leftovers(local_).empty());
}

}  // namespace
}  // namespace kv::e2e
