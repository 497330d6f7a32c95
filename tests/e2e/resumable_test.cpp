// Resumable downloads through the core over a real sshd: pause and continue from the same and from
// a new session, a lost connection (the sshd session killed, or frozen until the keep-alive gives
// up), changes made on the server's file system and to the local side while paused, the rules of
// claiming and discarding, shutdown, and throughout no named partial file in the destination's
// directory and no descriptor left once a download is dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "sftp_session.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kS1 = "7d000000-aaaa-4bbb-8ccc-000000000001";
const std::string kS2 = "7d000000-aaaa-4bbb-8ccc-000000000002";
const std::string kS3 = "7d000000-aaaa-4bbb-8ccc-000000000003";
const std::string kT1 = "7e000000-0000-4000-8000-000000000001";
const std::string kT2 = "7e000000-0000-4000-8000-000000000002";
const std::string kT3 = "7e000000-0000-4000-8000-000000000003";
const std::string kChanged = "A origem ou o destino da transferência mudou.";
const std::string kCannotResume = "Não foi possível retomar este download.";

constexpr std::size_t kSize = 64u << 20;

class ResumableE2E : public SftpUserSession {
 protected:
  ResumableE2E() : SftpUserSession("unused-Pw-3", CoreOptions{}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SftpUserSession::SetUp());
    local_ = testpeer::makeTempDir("kv-resume-local");
    data_ = bytesOf(kSize, 11);
    ASSERT_NO_FATAL_FAILURE(remoteFile("big", data_));
    ASSERT_NO_FATAL_FAILURE(openSftp(kS1));
  }
  void TearDown() override {
    freezeServer(false);
    std::error_code ec;
    fs::remove_all(local_, ec);
  }

  static std::function<bool(const Message&)> replyTo(const std::string& id) {
    return [id](const Message& m) {
      return m.str("id") == id && (m.str("event") == "result" || m.str("event") == "error");
    };
  }
  std::string send(const std::string& op, const std::string& extra, const std::string& session) {
    const std::string id = "r" + std::to_string(++counter_);
    EXPECT_TRUE(core_.request(id, op, ",\"session\":\"" + session + "\"" + extra));
    return id;
  }
  Message await(const std::string& id) {
    auto r = core_.next(replyTo(id), 60s);
    EXPECT_TRUE(r) << id;
    return r ? *r : Message{};
  }
  Message call(const std::string& op, const std::string& extra, const std::string& session = kS1) {
    return await(send(op, extra, session));
  }

  std::string local(const std::string& name = "out") const { return local_ + "/" + name; }
  static std::string args(const std::string& transfer, const std::string& resume, const std::string& owner,
                          const std::string& localPath, const std::string& remotePath) {
    return ",\"localPath\":" + jsonQuoted(localPath) + ",\"remotePath\":" + jsonQuoted(remotePath) +
           ",\"overwrite\":false,\"transferID\":\"" + transfer + "\",\"resumeID\":\"" + resume +
           "\",\"resumeSession\":\"" + owner + "\"";
  }
  // Starts (transfer == resume) or continues the download of "big" into local("out").
  std::string download(const std::string& transfer, const std::string& session = kS1, const std::string& owner = kS1,
                       const std::string& name = "out") {
    server_ = belowMonitors();
    return send("files.download", args(transfer, kT1, owner, local(name), remote("big")), session);
  }
  Message cancel(const std::string& transfer, bool pause, const std::string& session = kS1) {
    return call("files.cancel", ",\"transferID\":\"" + transfer + "\",\"pause\":" + (pause ? "true" : "false"),
                session);
  }

  // The core's descriptors of files in the local directory (the nameless partial file is one).
  std::vector<std::string> heldFiles() const {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(core_.pid()) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(local_ + "/", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // Waits until the partial file holds more than `bytes`: the copy is running then.
  bool waitHeld(long long bytes = 0) {
    for (int i = 0; i < 20000; ++i) {
      for (const auto& f : heldFiles()) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0 && st.st_size > bytes) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // freezeServer(true) with the processes looked up beforehand, so that the stop follows the
  // moment the test chose without the time a look-up takes.
  void freezeNow(const std::vector<long>& pids) {
    for (long pid : pids) ::kill(static_cast<pid_t>(pid), SIGSTOP);
    frozen_ = pids;
  }
  std::vector<long> belowMonitors() const {
    const std::size_t monitors = sshd_.sessionProcesses().size();
    std::vector<long> all = sshd_.sessionTree();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(monitors, all.size())));
    return all;
  }
  // Names the core made in the local directory (none may ever show).
  std::vector<std::string> namesMade() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(local_)) {
      const std::string name = e.path().filename().string();
      if (name != "out" && name != "taken" && name != "other") out.push_back(name);
    }
    return out;
  }

  // Pauses the transfer `transfer` (request `request`) once more than `held` bytes are held: with
  // the server frozen the pause lands mid-copy. The reply must be a retained download.
  Message pauseMidCopy(const std::string& request, const std::string& transfer, const std::string& session = kS1,
                       long long held = 0) {
    EXPECT_TRUE(waitHeld(held));
    freezeNow(server_);
    EXPECT_TRUE(namesMade().empty());
    Message c = cancel(transfer, true, session);
    EXPECT_EQ(c.str("event"), "result") << c.text;
    freezeServer(false);
    Message r = await(request);
    EXPECT_EQ(r.str("event"), "result") << r.text;
    EXPECT_TRUE(r.boolean("paused")) << r.text;
    EXPECT_TRUE(r.boolean("requested")) << r.text;
    EXPECT_EQ(r.str("resumeID"), kT1);
    EXPECT_EQ(r.num("total"), static_cast<long long>(kSize));
    EXPECT_GT(r.num("bytes"), 0);
    EXPECT_LT(r.num("bytes"), static_cast<long long>(kSize));
    EXPECT_FALSE(fs::exists(local()));
    EXPECT_TRUE(namesMade().empty());
    EXPECT_EQ(heldFiles().size(), 1u);
    return r;
  }

  std::string local_;
  std::string data_;
  std::vector<long> server_;  // the server's processes below its monitors, looked up by download()
};

TEST_F(ResumableE2E, PauseAndContinueFromTheSameAndFromANewSession) {
  const std::string first = download(kT1);
  Message paused = pauseMidCopy(first, kT1);
  auto events = core_.progressOf(kT1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().str("phase"), "prepare");
  EXPECT_EQ(events.front().num("bytes"), 0);

  // The same session goes on from the byte held, and pauses again.
  const std::string second = download(kT2);
  auto resumed =
      core_.next([](const Message& m) { return m.str("transferID") == kT2 && m.str("event") == "files.progress"; });
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->str("phase"), "copy");
  EXPECT_EQ(resumed->num("bytes"), paused.num("bytes"));
  Message again = pauseMidCopy(second, kT2, kS1, paused.num("bytes"));
  EXPECT_GE(again.num("bytes"), paused.num("bytes"));
  for (const auto& e : core_.progressOf(kT2)) EXPECT_NE(e.str("phase"), "prepare") << e.text;

  // A new session to the same server with the same profile finishes it, naming the owner.
  ASSERT_NO_FATAL_FAILURE(openSftp(kS2));
  Message done = await(download(kT3, kS2, kS1));
  ASSERT_EQ(done.str("event"), "result") << done.text;
  EXPECT_FALSE(done.has("paused"));
  EXPECT_EQ(testpeer::readFile(local()), data_);
  struct stat st {};
  ASSERT_EQ(::stat(local().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  auto last = core_.progressOf(kT3);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front().num("bytes"), again.num("bytes"));
  EXPECT_EQ(last.back().str("phase"), "verify");
  EXPECT_EQ(last.back().num("bytes"), static_cast<long long>(kSize));
  EXPECT_TRUE(namesMade().empty());
  EXPECT_TRUE(heldFiles().empty());
  // Finished downloads are not retained.
  EXPECT_EQ(call("files.discard", ",\"resumeID\":\"" + kT1 + "\"").str("message"), kCannotResume);
}

TEST_F(ResumableE2E, ALostConnectionKeepsTheDownloadForANewSession) {
  // The whole session: its monitor and the processes serving the connection.
  const std::vector<long> session = sshd_.sessionTree();
  const std::string first = download(kT1);
  ASSERT_TRUE(waitHeld());
  for (long pid : session) ::kill(static_cast<pid_t>(pid), SIGKILL);
  Message r = await(first);
  ASSERT_EQ(r.str("event"), "result") << r.text;
  EXPECT_TRUE(r.boolean("paused")) << r.text;
  EXPECT_FALSE(r.boolean("requested"));
  EXPECT_TRUE(r.has("requested"));
  EXPECT_GT(r.num("bytes"), 0);
  EXPECT_TRUE(namesMade().empty());

  ASSERT_NO_FATAL_FAILURE(openSftp(kS2));
  Message done = await(download(kT2, kS2, kS1));
  ASSERT_EQ(done.str("event"), "result") << done.text;
  EXPECT_EQ(testpeer::readFile(local()), data_);
  EXPECT_TRUE(heldFiles().empty());
}

TEST_F(ResumableE2E, AFrozenServerFoundByTheKeepAliveKeepsTheDownload) {
  ASSERT_NO_FATAL_FAILURE(openSftp(kS2, "", "127.0.0.1", ",\"keepAliveSeconds\":1"));
  const std::string first = download(kT1, kS2, kS2);
  ASSERT_TRUE(waitHeld());
  freezeNow(server_);
  Message r = await(first);
  freezeServer(false);
  ASSERT_EQ(r.str("event"), "result") << r.text;
  EXPECT_TRUE(r.boolean("paused")) << r.text;
  EXPECT_TRUE(r.has("requested"));
  EXPECT_FALSE(r.boolean("requested"));
  EXPECT_TRUE(namesMade().empty());

  Message done = await(download(kT2, kS1, kS2));
  ASSERT_EQ(done.str("event"), "result") << done.text;
  EXPECT_EQ(testpeer::readFile(local()), data_);
  EXPECT_TRUE(heldFiles().empty());
}

TEST_F(ResumableE2E, PausingWhilePreparingDropsTheDownload) {
  const std::string first = download(kT1);
  auto preparing =
      core_.next([](const Message& m) { return m.str("transferID") == kT1 && m.str("phase") == "prepare"; });
  ASSERT_TRUE(preparing);
  freezeServer(true);
  EXPECT_EQ(cancel(kT1, true).str("event"), "result");
  freezeServer(false);
  Message r = await(first);
  ASSERT_EQ(r.str("event"), "result") << r.text;
  EXPECT_TRUE(r.boolean("cancelled")) << r.text;
  EXPECT_FALSE(r.has("paused"));
  EXPECT_TRUE(heldFiles().empty());
  EXPECT_EQ(await(download(kT2)).str("message"), kCannotResume);
}

TEST_F(ResumableE2E, ChangesWhilePausedDropTheDownload) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expectAtDestination;  // "" = nothing there
  };
  const std::string big = remote("big");
  const std::vector<Case> cases = {
      {"remote content, size and time kept",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(big.c_str(), &st), 0);
         const int fd = ::open(big.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "~", 1, static_cast<off_t>(kSize - 1)), 1);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       ""},
      {"remote modification time only",
       [&] { fs::last_write_time(big, fs::last_write_time(big) - std::chrono::hours(1)); }, ""},
      {"remote mode only", [&] { ASSERT_EQ(::chmod(big.c_str(), 0600), 0); }, ""},
      {"a new file at the destination name", [&] { testpeer::writeFile(local(), "intruder"); }, "intruder"},
      {"the destination directory replaced",
       [&] {
         fs::rename(local_, local_ + "-old");
         fs::create_directory(local_);
       },
       ""},
      {"the partial data altered",
       [&] {
         auto held = heldFiles();
         ASSERT_EQ(held.size(), 1u);
         const int fd = ::open(held.front().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "!", 1, 0), 1);
         ::close(fd);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(remoteFile("big", data_));
    const std::string first = download(kT1);
    pauseMidCopy(first, kT1);
    c.change();
    Message r = await(download(kT2));
    EXPECT_EQ(r.str("event"), "error") << r.text;
    EXPECT_EQ(r.str("message"), kChanged);
    if (c.expectAtDestination.empty()) {
      EXPECT_FALSE(fs::exists(local()));
    } else {
      EXPECT_EQ(testpeer::readFile(local()), c.expectAtDestination);
    }
    EXPECT_TRUE(namesMade().empty());
    EXPECT_TRUE(heldFiles().empty());
    // Dropped: nothing is left to continue.
    EXPECT_EQ(await(download(kT3)).str("message"), kCannotResume);
    std::error_code ec;
    fs::remove(local(), ec);
    if (fs::exists(local_ + "-old")) {
      EXPECT_TRUE(fs::is_empty(local_ + "-old"));
      fs::remove_all(local_ + "-old", ec);
    }
  }
}

TEST_F(ResumableE2E, ClaimAndDiscardRules) {
  // A second session whose profile names another key file (the same key) is another profile.
  const std::string otherKey = sshd_.dir() + "/client-copy";
  fs::copy_file(key_, otherKey);
  const std::string key = key_;
  key_ = otherKey;
  ASSERT_NO_FATAL_FAILURE(openSftp(kS3));
  key_ = key;
  ASSERT_NO_FATAL_FAILURE(openSftp(kS2));

  EXPECT_EQ(await(send("files.download", args(kT1, kT1, kS2, local(), remote("big")), kS1)).str("message"),
            kCannotResume)
      << "a new download must name its own session";
  const std::string first = download(kT1);
  pauseMidCopy(first, kT1);

  struct Case {
    const char* name;
    std::string extra;
    std::string session;
  };
  const std::vector<Case> refused = {
      {"owner not named", args(kT2, kT1, kS2, local(), remote("big")), kS2},
      {"another local path", args(kT2, kT1, kS1, local("other"), remote("big")), kS1},
      {"another remote path", args(kT2, kT1, kS1, local(), remote("big2")), kS1},
      {"another profile", args(kT2, kT1, kS1, local(), remote("big")), kS3},
      {"an unknown resume id", args(kT2, kT3, kS1, local(), remote("big")), kS1},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(await(send("files.download", c.extra, c.session)).str("message"), kCannotResume);
  }
  EXPECT_EQ(call("files.discard", ",\"resumeID\":\"" + kT1 + "\"", kS2).str("message"), kCannotResume)
      << "only the owner discards";
  EXPECT_EQ(heldFiles().size(), 1u) << "refusals leave the download as it was";

  // While a continuation runs it cannot be claimed twice; stopping it without a pause drops it.
  freezeServer(true);
  const std::string running = download(kT2);
  EXPECT_EQ(await(download(kT3)).str("message"), kCannotResume);
  EXPECT_EQ(cancel(kT2, false).str("event"), "result");
  freezeServer(false);
  Message stopped = await(running);
  EXPECT_TRUE(stopped.boolean("cancelled")) << stopped.text;
  EXPECT_TRUE(heldFiles().empty());
  EXPECT_EQ(await(download(kT3)).str("message"), kCannotResume);

  // A paused download is discarded by its owner, which frees its partial file.
  const std::string again = download(kT1);
  pauseMidCopy(again, kT1);
  Message discarded = call("files.discard", ",\"resumeID\":\"" + kT1 + "\"");
  EXPECT_EQ(discarded.str("event"), "result") << discarded.text;
  EXPECT_TRUE(heldFiles().empty());
  EXPECT_EQ(await(download(kT2)).str("message"), kCannotResume);
  EXPECT_TRUE(namesMade().empty());
  EXPECT_FALSE(fs::exists(local()));

  // A running download discarded by its owner is dropped by its task.
  freezeServer(true);
  const std::string third = download(kT1);
  EXPECT_EQ(call("files.discard", ",\"resumeID\":\"" + kT1 + "\"").str("event"), "result");
  freezeServer(false);
  Message gone = await(third);
  EXPECT_TRUE(gone.boolean("cancelled")) << gone.text;
  EXPECT_TRUE(heldFiles().empty());
}

TEST_F(ResumableE2E, ShutdownClosesRetainedDownloads) {
  pauseMidCopy(download(kT1), kT1);
  core_.closeInput();
  EXPECT_EQ(core_.wait(), 0) << core_.stderrText();
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_TRUE(namesMade().empty());
}

}  // namespace
}  // namespace kv::e2e
