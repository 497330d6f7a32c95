// `kestrelvane sftp user@host CMD ...` against a real sshd on loopback: the listing, verified
// transfers in both directions with the default names, the management commands read back on the
// server's disk, the core's refusals on standard error, Ctrl+C during a transfer, and a resumable
// get that a lost connection or Ctrl+Z pauses and that goes on from the byte it reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "cli/listing.h"
#include "cli/progress.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;

// The bytes depend only on `n` and `seed`: std::mt19937 yields the same sequence for the same seed
// on each platform, so a failing transfer can be repeated with identical data. Each draw keeps
// only its low eight bits.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Names beginning with ".kestrelvane-" (the core's temporary files) in `dir`.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at the direct children of `dir` only, not below them, and throws when `dir` does not
  // exist. An empty result after a command means that its temporary files there are gone.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".kestrelvane-")) out.push_back(name);
  }
  return out;
}

// Wall-clock time in the zone of the test process, without an offset; callers append one. The 19
// characters and the terminator fit in the buffer.
std::string localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Sets the access and modification times of the item itself: without AT_SYMLINK_NOFOLLOW a link
// would pass the time on to its target. ASSERT_EQ returns from this helper only, so callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void setModified(const std::string& path, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs the test's commands from `dir` and comes back afterwards.
class InDirectory {
 public:
  // The initializer saves the old directory before the body changes it. The working directory
  // belongs to the whole process; nested objects undo their changes in reverse order, so each
  // returns to the one that was current when it was made.
  explicit InDirectory(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }
  // A copy would restore the directory a second time, at a moment nobody expects.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path saved_;
};

// GoogleTest builds a new fixture for each test, so the server, the key and the four directories
// start fresh and no test sees another's files. The server's disk is this machine's disk, which
// lets tests prepare and check remote items with ordinary file calls.
class SftpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testpeer::makeKey(keys_.path(), "id");
    server_.authorize("root", key_ + ".pub");
    fs::create_directories(data_.path() + "/data");
    data_.file("data/known_hosts", server_.knownHostsLine());  // no question without a terminal
  }

  // The order matters: `--data-dir` precedes the subcommand, and `command` comes after the host.
  // The `-p` here is the port, while a `-p` inside `command` belongs to get or put and keeps modes
  // and times. The login must stay an element of its own, as one test replaces it by value.
  std::vector<std::string> args(const std::vector<std::string>& command) const {
    std::vector<std::string> a{"--data-dir", data_.path() + "/data",         "sftp",          "-i", key_,
                               "-p",         std::to_string(server_.port()), "root@127.0.0.1"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }
  RunResult sftp(const std::vector<std::string>& command) const { return runCli(args(command)); }

  std::string remote(const std::string& name) const { return remote_.path() + "/" + name; }
  std::string local(const std::string& name) const { return local_.path() + "/" + name; }
  // The remote directory as a path relative to root's start directory, /root.
  std::string relativeRemote(const std::string& name) const { return ".." + remote_.path() + "/" + name; }

  // Freezes the processes of our sshd that serve SFTP, or thaws exactly those it froze.
  void freezeServer(bool frozen) {
    // The pids are noted at the freeze, so the thaw reaches the same processes even if others have
    // started since. Calls must alternate: a second freeze would overwrite the list and leave the
    // first processes stopped.
    if (frozen) {
      frozen_ = server_.freezeBelowMonitors();
    } else {
      testpeer::Sshd::thaw(frozen_);
      frozen_.clear();
    }
  }
  std::vector<long> frozen_;

  // Members are destroyed in reverse order, so the temporary directories go while the server
  // object still stands.
  testpeer::Sshd server_;
  TempDir keys_, data_, remote_, local_;
  std::string key_;
};

// Directories come first, then the other items, each group without regard to case: "a" precedes
// "B", although byte order would put "B" (66) before "a" (97). The expected table is built with
// the command's own listingTable, so this checks values and order rather than the column layout.
TEST_F(SftpCommands, ListsInTheCoresOrder) {
  fs::create_directory(remote("B"));
  fs::create_directory(remote("a"));
  testpeer::writeFile(remote("c.txt"), "abc", fs::perms(0640));
  testpeer::writeFile(remote("A.txt"), "", fs::perms(0600));
  fs::create_directory_symlink(remote("a"), remote("link"));
  // Set with chmod because the mode given at creation is cut down by the umask. The leading 1 in
  // 01777 is the sticky bit.
  ASSERT_EQ(::chmod(remote("B").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(remote("a").c_str(), 01777), 0);
  const std::time_t when = 1700000000;
  std::vector<ListingRow> want;
  // The sticky bit shows as a "t" right after the "d", not in the last column, and a link begins
  // with a capital "L". This array also fixes the indices used for `want` further down.
  const std::pair<const char*, const char*> order[] = {{"a", "dtrwxrwxrwx"},
                                                       {"B", "drwxr-x---"},
                                                       {"A.txt", "-rw-------"},
                                                       {"c.txt", "-rw-r-----"},
                                                       {"link", "Lrwxrwxrwx"}};
  for (const auto& [name, mode] : order) {
    ASSERT_NO_FATAL_FAILURE(setModified(remote(name), when));
    struct stat st {};
    // Sizes are read from the disk because those of directories depend on the file system. lstat
    // gives the link's own size, not that of the directory it leads to.
    ASSERT_EQ(::lstat(remote(name).c_str(), &st), 0);
    want.push_back({mode, static_cast<int64_t>(st.st_size), localTime(when) + "+00:00", name});
  }
  const std::string table = listingTable(want);
  // Three spellings of one directory must give one table. If it were /tmp/x, the last would be
  // "../tmp/x/": it climbs above the start directory, so the command joins it to /root and cleans
  // it to /tmp/x.
  for (const auto& path : {remote_.path(), remote_.path() + "/", relativeRemote("")}) {
    SCOPED_TRACE(path);
    auto r = sftp({"ls", "-l", path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, table);
  }
  // Only success is checked, since the contents of root's home are not under the test's control.
  auto home = sftp({"ls"});  // the start directory
  EXPECT_EQ(home.code, 0) << home.err;
  auto empty = sftp({"ls", remote("a")});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // Hidden names only with -a; names alone without -l; an item that is no directory listed itself.
  testpeer::writeFile(remote(".hidden"), "h", fs::perms(0644));
  ASSERT_NO_FATAL_FAILURE(setModified(remote(".hidden"), when));
  const ListingRow hidden{"-rw-r--r--", 1, localTime(when) + "+00:00", ".hidden"};
  struct Case {
    std::vector<std::string> command;
    std::string out;
  };
  // With -a, ".hidden" sorts after the directories and before "A.txt". In the cases that name a
  // file, listing it as a directory fails; the command then finds it in its parent's listing and
  // shows it under the path asked for. A hidden name given outright needs no -a.
  const Case cases[] = {
      {{"ls", remote_.path()}, "a\nB\nA.txt\nc.txt\nlink\n"},
      {{"ls", "-a", remote_.path()}, "a\nB\n.hidden\nA.txt\nc.txt\nlink\n"},
      {{"ls", "-la", remote_.path()}, listingTable({want[0], want[1], hidden, want[2], want[3], want[4]})},
      {{"ls", remote("c.txt")}, remote("c.txt") + "\n"},
      {{"ls", "-l", remote("c.txt")}, listingTable({{"-rw-r-----", 3, want[3].modified, remote("c.txt")}})},
      {{"ls", remote(".hidden")}, remote(".hidden") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    auto r = sftp(c.command);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(SftpCommands, PutThenGetAreByteForByte) {
  // 307,207 bytes: an odd count, so the last block is a partial one for any even block size.
  const std::string data = randomBytes(300 * 1024 + 7, 1);
  testpeer::writeFile(local("src"), data);
  fs::create_directory(local("sub"));
  struct Step {
    std::vector<std::string> command;
    std::string arrives;  // the file that must now hold the data
  };
  // The order matters: the gets fetch "copy", "rel" and "src", which the puts before them made.
  // Fetching into an existing directory appends the remote name, and "sub/../again" is reduced to
  // "again" before the path goes to the core.
  const Step steps[] = {
      {{"put", local("src"), remote_.path() + "/"}, remote("src")},   // into a directory
      {{"put", local("src"), remote("copy")}, remote("copy")},        // under a name of its own
      {{"put", local("src"), relativeRemote("rel")}, remote("rel")},  // relative to /root
      {{"get", remote("copy"), local("back")}, local("back")},
      {{"get", relativeRemote("rel"), local_.path()}, local("rel")},  // into a directory
      {{"get", remote("src"), local("sub/../again")}, local("again")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.command));
    auto r = sftp(s.command);
    // Fatal, because later steps read what this one wrote.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "nothing is drawn without a terminal";
    EXPECT_EQ(testpeer::readFile(s.arrives), data);
  }
  {
    // Default names: the remote file's name here, the local file's name in the start directory.
    InDirectory here(local("sub"));
    // Without LOCAL the copy takes the remote base name in the current directory, here "sub/copy".
    auto got = sftp({"get", remote("copy")});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(testpeer::readFile(local("sub/copy")), data);
    InDirectory there(local_.path());
    // This upload lands in root's real home, not in a temporary directory, so the pid keeps the
    // name from meeting another run's file.
    const std::string name = "kv-cli-put-" + std::to_string(::getpid());
    testpeer::writeFile(local(name), data);
    auto sent = sftp({"put", name});
    const std::string home = "/root/" + name;
    // Not fatal, so that a failure here still reaches the removal below and leaves nothing in the
    // home directory.
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(testpeer::readFile(home), data);
    fs::remove(home);
    // The empty name leaves a trailing slash, so the destination is taken as a directory and "src"
    // is appended. The first step already put that file there, and uploads are sent with overwrite
    // off.
    auto again = sftp({"put", "src", relativeRemote("")});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "kestrelvane: " + remote("src") + ": destino remoto já existe\n") << "src is there already";
  }
  EXPECT_EQ(leftovers(remote_.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(local_.path()), std::vector<std::string>{});
}

TEST_F(SftpCommands, GetKeepsTheRemoteMode) {
  // On failure this returns a zeroed struct: a lambda with a result cannot use the fatal ASSERT
  // macros. lstat makes sure that a link is not mistaken for the file behind it.
  auto stat = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  const std::time_t when = 1700000000;
  struct Case {
    const char* name;
    fs::perms remoteMode;
    int plain, preserved;  // the local mode without and with -p
  };
  // Without -p only the owner's bits survive: 0640 & 0700 = 0600 and 0444 & 0700 = 0400. With -p
  // the mask is 0777, so all three modes arrive unchanged.
  const Case cases[] = {
      {"exec", fs::perms(0755), 0700, 0755},
      {"shared", fs::perms(0640), 0600, 0640},
      {"readonly", fs::perms(0444), 0400, 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::writeFile(remote(c.name), c.name, c.remoteMode);
    // Must follow the write, which would itself move the modification time.
    ASSERT_NO_FATAL_FAILURE(setModified(remote(c.name), when));
    for (const bool p : {false, true}) {
      const std::string dest = local(std::string(c.name) + (p ? ".p" : ""));
      auto r = sftp(p ? std::vector<std::string>{"get", "-p", remote(c.name), dest}
                      : std::vector<std::string>{"get", remote(c.name), dest});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testpeer::readFile(dest), c.name);
      // The word `struct` is needed: the lambda named stat hides the type of the same name.
      const struct stat st = stat(dest);
      EXPECT_EQ(static_cast<int>(st.st_mode & 07777), p ? c.preserved : c.plain) << p;
      // Compares two truth values: the old time must be there with -p and must be absent without
      // it, when the copy carries the time of the download.
      EXPECT_EQ(st.st_mtime == when, p) << "the time only with -p";
    }
  }
  // A link is not followed, so no mode of it is ever applied.
  fs::create_symlink(remote("exec"), remote("link"));
  auto r = sftp({"get", "-p", remote("link"), local("viaLink")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kestrelvane: " + remote("link") + ": selecione um arquivo regular\n");
  EXPECT_FALSE(fs::exists(local("viaLink")));
}

// Every item below `root` by relative path: "d" for a directory, "l" for a link, else the file's
// content, with its permission bits.
std::map<std::string, std::pair<std::string, int>> tree(const std::string& root) {
  // The map is sorted by path, so comparisons don't depend on the order of the directory scan. The
  // iterator does not descend into linked directories; a link or pipe that was copied by mistake
  // would still show up, as "l" or "?".
  std::map<std::string, std::pair<std::string, int>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    const std::string rel = fs::relative(e.path(), root).string();
    const std::string what = S_ISDIR(st.st_mode)   ? "d"
                             : S_ISLNK(st.st_mode) ? "l"
                             : S_ISREG(st.st_mode) ? testpeer::readFile(e.path().string())
                                                   : "?";
    out[rel] = {what, static_cast<int>(st.st_mode & 0777)};
  }
  return out;
}

TEST_F(SftpCommands, DirectoriesGoFileByFileAndLinksStay) {
  // The same small tree on both sides; links and a pipe stay behind.
  const std::string data = randomBytes(70 * 1024 + 3, 2);
  // Both roots get the same items, so one expectation serves downloads and uploads alike.
  for (const std::string& root : {remote("t"), local("t")}) {
    fs::create_directories(root + "/sub/deeper");
    fs::create_directory(root + "/empty");
    testpeer::writeFile(root + "/a.txt", "a", fs::perms(0640));
    testpeer::writeFile(root + "/.hidden", "h", fs::perms(0600));
    testpeer::writeFile(root + "/sub/run", data, fs::perms(0755));
    testpeer::writeFile(root + "/sub/deeper/z", "", fs::perms(0644));
    fs::create_symlink("a.txt", root + "/link");
    // A link to a directory outside the tree: if it were followed, the whole of /etc would be
    // copied.
    fs::create_directory_symlink("/etc", root + "/sub/etc");
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((root + "/sub").c_str(), 0750), 0);
  }
  ASSERT_EQ(::chmod(local("t/sub/deeper").c_str(), 0555), 0);  // filled before it closes
  ASSERT_EQ(::chmod(remote("t/sub/deeper").c_str(), 0555), 0);
  // With `full` the source's bits are expected, otherwise those masked with 0700, as in 0555 &
  // 0700 = 0500 for "sub/deeper". "empty" is never given a mode explicitly, so its 0755 relies on
  // a umask of 022. The link and the pipe are missing here because they must not arrive.
  const auto files = [&](bool full) {
    std::map<std::string, std::pair<std::string, int>> want = {
        {"a.txt", {"a", full ? 0640 : 0600}},       {".hidden", {"h", 0600}},
        {"empty", {"d", full ? 0755 : 0700}},       {"sub", {"d", full ? 0750 : 0700}},
        {"sub/run", {data, full ? 0755 : 0700}},    {"sub/deeper", {"d", full ? 0555 : 0500}},
        {"sub/deeper/z", {"", full ? 0644 : 0600}},
    };
    return want;
  };
  // The order of the lines follows the walk, which finishes the items of one directory before it
  // enters the next: "link" and "pipe" at the top come before "sub/etc". Each "{}" stands for the
  // directory that holds "t".
  const std::string notes =
      "kestrelvane: {}/t/link: ligação simbólica não seguida\n"
      "kestrelvane: {}/t/pipe: não é arquivo regular nem pasta; ignorado\n"
      "kestrelvane: {}/t/sub/etc: ligação simbólica não seguida\n";
  auto fill = [&](const std::string& root) {
    std::string n = notes;
    // Repeats until no mark is left, so `root` must not contain "{}" itself.
    for (std::size_t at; (at = n.find("{}")) != std::string::npos;) n.replace(at, 2, root);
    return n;
  };

  // Down, with and without -p; the second one into an existing directory keeps the name.
  auto got = sftp({"get", "-r", remote("t"), local("down")});
  // Skipped links and pipes are reported but are not counted as failures, so the exit code stays
  // 0.
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, fill(remote_.path()));
  EXPECT_EQ(tree(local("down")), files(false));
  fs::create_directory(local("into"));
  auto kept = sftp({"get", "-rp", relativeRemote("t"), local("into")});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(tree(local("into/t")), files(true));

  // Up: uploads keep each file's bits; directories get theirs with -p.
  auto sent = sftp({"put", "-r", "-p", local("t"), remote("up")});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, fill(local_.path()));
  EXPECT_EQ(tree(remote("up")), files(true));
  {
    InDirectory here(local_.path());
    // "t" is appended to the existing directory, and the tree upload looks for that path before it
    // makes anything. A second upload therefore never mixes with a tree already there.
    auto into = sftp({"put", "-r", "t", remote_.path()});  // into the existing directory: remote t
    EXPECT_EQ(into.code, 1);
    EXPECT_EQ(into.err, "kestrelvane: " + remote("t") + ": destino remoto já existe\n");
    auto again = sftp({"get", "-r", remote("t")});  // local t is there
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "kestrelvane: " + local("t") + ": destino local já existe\n");
  }
  // Without -r a directory is refused as before.
  auto plain = sftp({"put", local("t"), remote("up2")});
  EXPECT_EQ(plain.code, 1);
  EXPECT_FALSE(fs::exists(remote("up2")));
  // -r on a file is an ordinary transfer.
  auto one = sftp({"get", "-r", remote("t/a.txt"), local("one")});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(testpeer::readFile(local("one")), "a");
  // One item that cannot be copied (its name is no UTF-8, so the core's listing shows it
  // repaired) is reported; the others still come.
  fs::create_directory(remote("odd"));
  testpeer::writeFile(remote("odd/bad\xff"), "bad");
  testpeer::writeFile(remote("odd/good"), "good");
  auto odd = sftp({"get", "-r", remote("odd"), local("odd")});
  EXPECT_EQ(odd.code, 1);
  // The item's own error is printed when it happens and the walk goes on; the count at the end is
  // what turns the exit code to 1.
  EXPECT_EQ(odd.err, "kestrelvane: " + remote("odd/bad\ufffd") + ": No such file\nkestrelvane: 1 item não copiado\n");
  EXPECT_EQ(testpeer::readFile(local("odd/good")), "good");
  // Entries can be removed only from a directory with write permission, which "deeper" lacks in
  // every one of these trees (0555 or 0500). Without this, cleaning up would fail for any user but
  // root. The tree under "into" lies one level lower, in "into/t".
  for (const auto& root : {local("t"), remote("t"), local("down"), local("into"), remote("up")}) {
    ASSERT_EQ(::chmod((root + (root.ends_with("into") ? "/t" : "") + "/sub/deeper").c_str(), 0755), 0);
  }
  EXPECT_EQ(leftovers(remote_.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(local_.path()), std::vector<std::string>{});
}

TEST_F(SftpCommands, CopyBothWays) {
  const std::string data = randomBytes(40 * 1024, 3);
  fs::create_directories(local("tree/in"));
  testpeer::writeFile(local("tree/in/f"), data, fs::perms(0750));
  testpeer::writeFile(local("one"), "one", fs::perms(0644));
  const std::string host = "root@127.0.0.1:";
  // `cp` takes the port as -P, unlike `sftp`, whose option before the host is -p. The paths go
  // last, together with any -r or -p of the step.
  auto cp = [&](std::vector<std::string> paths) {
    std::vector<std::string> a{"--data-dir", data_.path() + "/data",        "cp", "-i", key_,
                               "-P",         std::to_string(server_.port())};
    a.insert(a.end(), paths.begin(), paths.end());
    return runCli(a);
  };
  struct Step {
    std::vector<std::string> paths;
    std::string arrives, content;
    int mode;
  };
  // The steps build on each other: "up" and "one" are uploaded first and fetched later. Uploads
  // keep the bits (0644 stays 0644), while a download without -p keeps the owner's alone (0644 &
  // 0700 = 0600). The empty content in the last step marks an expected refusal, so its `arrives`
  // and `mode` are not used.
  const Step steps[] = {
      {{local("one"), host + remote_.path()}, remote("one"), "one", 0644},
      {{"-r", local("tree"), host + remote("up")}, remote("up/in/f"), data, 0750},
      {{"-rp", host + relativeRemote("up"), local("down")}, local("down/in/f"), data, 0750},
      {{host + remote("one"), local("back")}, local("back"), "one", 0600},
      {{"-p", host + remote("one"), local_.path()}, local("one.again"), "", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.paths));
    auto r = cp(s.paths);
    if (s.content.empty()) {  // local one exists already
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "kestrelvane: " + local("one") + ": destino local já existe\n");
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testpeer::readFile(s.arrives), s.content);
    struct stat st {};
    ASSERT_EQ(::stat(s.arrives.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 0777), s.mode);
  }
  auto missing = cp({host + remote("nothing"), local("x")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kestrelvane: " + remote("nothing") + ": No such file\n");
  EXPECT_EQ(leftovers(local_.path()), std::vector<std::string>{});
}

TEST_F(SftpCommands, WhatAUserMayNotReadIsNamed) {
  // An unprivileged account is needed here, since root may read everything whatever the mode bits
  // say.
  testpeer::TestUser user("");
  server_.authorizeAsUser(user.name(), key_ + ".pub");
  // Lets the other user pass through to "pub"; what must stay closed is closed item by item below.
  fs::permissions(remote_.path(), fs::perms(0755));
  fs::create_directories(remote("pub/closed"));
  testpeer::writeFile(remote("pub/closed/x"), "x");
  testpeer::writeFile(remote("pub/ok"), "ok", fs::perms(0644));
  testpeer::writeFile(remote("pub/secret"), "s", fs::perms(0600));
  ASSERT_EQ(::chmod(remote("pub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(remote("pub/closed").c_str(), 0700), 0);
  auto as = [&](std::vector<std::string> command) {
    std::vector<std::string> a = args(command);
    *std::find(a.begin(), a.end(), "root@127.0.0.1") = user.name() + "@127.0.0.1";
    return runCli(a);
  };
  const std::string denied = ": Permission denied\n";
  struct Case {
    std::vector<std::string> command;
    std::string err;
  };
  // A remote directory is listed before its local counterpart is made, so a refused one leaves no
  // empty directory. In the tree case "closed" is reported before "secret" because directories
  // come first in the listing; together they make the count of 2.
  const Case cases[] = {
      {{"ls", remote("pub/closed")}, "kestrelvane: " + remote("pub/closed") + denied},
      {{"get", "-r", remote("pub/closed"), local("c")}, "kestrelvane: " + remote("pub/closed") + denied},
      {{"get", remote("pub/secret"), local("s")}, "kestrelvane: " + remote("pub/secret") + denied},
      // The rest of a tree still comes; what could not be read leaves nothing behind.
      {{"get", "-r", remote("pub"), local("got")},
       "kestrelvane: " + remote("pub/closed") + denied + "kestrelvane: " + remote("pub/secret") + denied +
           "kestrelvane: 2 itens não copiados\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    auto r = as(c.command);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(local("c")));
  EXPECT_FALSE(fs::exists(local("s")));
  // Only "ok" arrives, with 0644 & 0700 = 0600; neither "closed" nor "secret" leaves a trace.
  EXPECT_EQ(tree(local("got")), (std::map<std::string, std::pair<std::string, int>>{{"ok", {"ok", 0600}}}));
  EXPECT_EQ(leftovers(local("got")), std::vector<std::string>{});
}

TEST_F(SftpCommands, ManagementIsReadBack) {
  // Gives -1 for a missing item, which equals no real mode, so a check fails instead of passing by
  // accident.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  testpeer::writeFile(remote("f"), "f", fs::perms(0600));
  struct Step {
    std::vector<std::string> command;
    std::function<bool()> done;
  };
  // Each step needs the state left by the one before: "f" becomes "d/g", "d/e" moves out to "e2",
  // then both are removed. `rm` thus covers a file and an empty directory. The checks capture by
  // reference and run right after their own command.
  const Step steps[] = {
      {{"mkdir", remote("d")}, [&] { return fs::is_directory(remote("d")); }},
      {{"mkdir", relativeRemote("d/e/")}, [&] { return fs::is_directory(remote("d/e")); }},
      {{"chmod", "700", remote("d")}, [&] { return mode(remote("d")) == 0700; }},
      {{"chmod", "0644", remote("f")}, [&] { return mode(remote("f")) == 0644; }},
      {{"mv", remote("f"), relativeRemote("d/g")},
       [&] { return !fs::exists(remote("f")) && fs::exists(remote("d/g")); }},
      {{"mv", remote("d/e"), remote("e2")}, [&] { return fs::is_directory(remote("e2")); }},
      {{"rm", remote("d/g")}, [&] { return !fs::exists(remote("d/g")); }},
      {{"rm", relativeRemote("e2")}, [&] { return !fs::exists(remote("e2")); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.command));
    auto r = sftp(s.command);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.done());
  }
}

TEST_F(SftpCommands, RefusalsGiveTheCoresText) {
  fs::create_directory(remote("d"));
  testpeer::writeFile(remote("d/x"), "x");
  testpeer::writeFile(remote("f"), "f", fs::perms(0600));
  testpeer::writeFile(remote("f2"), "f2");
  testpeer::writeFile(local("mine"), "mine");
  struct Case {
    std::vector<std::string> command;
    std::string message;
  };
  const std::string missing = remote("missing");
  // These also fix which path gets the blame. A core message that speaks of the local side alone,
  // such as "destino local já existe", is put on the local path, any other on the remote one. A
  // taken destination of `mv` names the new path, a missing source the old one. An absent local
  // file is caught before the upload, hence the local system's longer "No such file or directory".
  const Case cases[] = {
      {{"rm", missing}, "kestrelvane: " + missing + ": No such file"},
      {{"ls", missing}, "kestrelvane: " + missing + ": No such file"},
      {{"ls", "-l", remote("d/x/y")}, "kestrelvane: " + remote("d/x/y") + ": No such file"},
      {{"rm", relativeRemote("d")}, "kestrelvane: " + remote("d") + ": Failure"},  // not empty
      {{"chmod", "1000", remote("f")},
       "kestrelvane: " + remote("f") + ": permissões inválidas; informe os bits octais de 000 a 777"},
      {{"mv", remote("f"), remote("f2")}, "kestrelvane: " + remote("f2") + ": já existe um item nesse caminho"},
      {{"mv", missing, remote("f3")}, "kestrelvane: " + missing + ": No such file"},
      {{"mkdir", "/"}, "kestrelvane: /: caminho do item remoto inválido"},
      {{"get", remote("f"), local("mine")}, "kestrelvane: " + local("mine") + ": destino local já existe"},
      {{"get", remote("d")}, "kestrelvane: " + remote("d") + ": selecione um arquivo regular"},
      {{"get", missing, local("new")}, "kestrelvane: " + missing + ": No such file"},
      {{"get", "/"}, "sftp get requer o destino LOCAL para /"},
      {{"put", local("mine"), remote("f")}, "kestrelvane: " + remote("f") + ": destino remoto já existe"},
      {{"put", local_.path(), remote("new")}, "kestrelvane: " + local_.path() + ": selecione um arquivo local regular"},
      {{"put", local("absent"), remote("new")}, "kestrelvane: " + local("absent") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    auto r = sftp(c.command);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // Nothing changed.
  EXPECT_EQ(testpeer::readFile(local("mine")), "mine");
  EXPECT_EQ(testpeer::readFile(remote("f")), "f");
  EXPECT_EQ(testpeer::readFile(remote("d/x")), "x");
  EXPECT_FALSE(fs::exists(remote("new")));
  EXPECT_EQ(leftovers(remote_.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(local_.path()), std::vector<std::string>{});
}

TEST_F(SftpCommands, InterruptCancelsTheTransferAndWaitsForTheCore) {
  // Sparse: 200 MiB that take no room until copied.
  testpeer::writeFile(local("big"), "");
  // 200 MiB, meant to keep the copy busy long enough for the signal to land in the middle of it.
  fs::resize_file(local("big"), 200u << 20);
  testpeer::writeFile(remote("big"), "");
  fs::resize_file(remote("big"), 200u << 20);
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "put" : "get");
    const std::string dest = up ? remote("new") : local("new");
    // The temporary file lies on the receiving side: on the server for put, here for get.
    const std::string tempDir = up ? remote_.path() : local_.path();
    PtyRun run(args(up ? std::vector<std::string>{"put", local("big"), remote("new")}
                       : std::vector<std::string>{"get", remote("big"), local("new")}),
               80, 24);
    // The temporary file beside the destination shows that the copy runs.
    bool copying = false;
    // Polls every millisecond for at least 30 s in all, so that the freeze comes soon after the
    // copy starts.
    for (int i = 0; i < 30000 && !copying; ++i) {
      copying = !leftovers(tempDir).empty();
      if (!copying) ::usleep(1000);
    }
    ASSERT_TRUE(copying) << "the transfer ended before it could be interrupted: " << run.err();
    freezeServer(true);  // holds the transfer until the cancel has landed
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    bool accepted = false;
    // The note appears after the cancel request has gone out, so seeing it proves that the signal
    // was handled during the transfer and not after its end.
    for (int i = 0; i < 2000 && !accepted; ++i) {
      accepted = run.err().find("cancelando a transferência") != std::string::npos;
      if (!accepted) ::usleep(10000);
    }
    // Thawed before waiting for the exit: the command ends only when the core has answered, and
    // after an upload the temporary file to be removed lies on the server.
    freezeServer(false);
    EXPECT_TRUE(accepted) << run.err();
    // 128 plus the number of the signal, which is 2 for SIGINT.
    EXPECT_EQ(run.wait(), 130) << run.err();
    // An exact match, so it also shows that no progress is drawn while standard error is apart
    // from the terminal.
    EXPECT_EQ(run.err(), "kestrelvane: cancelando a transferência; aguardando o núcleo\ntransferência cancelada\n");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(leftovers(remote_.path()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(local_.path()), std::vector<std::string>{});
  }
}

// True when some process holds an open file in `dir` that has more than 0 bytes: the core's
// nameless partial file of a resumable download (it has no name to look for).
bool partialHeldIn(const std::string& dir) {
  // Processes can vanish during the scan and some fd directories cannot be read; with the error
  // codes, opening such a directory yields an empty range instead of an exception.
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string pid = p.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const auto target = fs::read_symlink(fd.path(), linkEc);
      // For a nameless file the link still reads as a path below its directory, so comparing the
      // beginning is enough. The added slash keeps "/tmp/ab" from matching "/tmp/a".
      if (linkEc || target.string().rfind(dir + "/", 0) != 0) continue;
      struct stat st {};
      // stat goes through the fd link to the open file itself, which works even though no name
      // leads to it. A size above 0 means that bytes have arrived.
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_size > 0) return true;
    }
  }
  return false;
}

char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  // The state letter follows the process name in parentheses, and that name may itself hold spaces
  // or parentheses, hence the search from the end. In "42 (a b) T 1" the last ")" is at index 7
  // and the state at 9. A process that is gone gives an empty line and so "?".
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST_F(SftpCommands, ResumableGetGoesOnAfterALostConnectionAndAfterCtrlZ) {
  // Random data rather than a sparse file: if the download went on from a wrong offset, zeros
  // would hide it.
  const std::string data = randomBytes(128u << 20, 9);
  testpeer::writeFile(remote("big"), data);
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost connection" : "Ctrl+Z");
    // The first round leaves the finished file here, and a download refuses an existing
    // destination.
    fs::remove(local("new"));
    PtyRun run(args({"get", "--resume", remote("big"), local("new")}), 80, 24);
    bool copying = false;
    for (int i = 0; i < 30000 && !copying; ++i) {
      copying = partialHeldIn(local_.path());
      if (!copying) ::usleep(1000);
    }
    ASSERT_TRUE(copying) << "the download ended before it could be stopped: " << run.err();
    if (lost) {
      // SIGKILL gives these processes no chance to end the session in order, so the client meets a
      // broken connection and has to open a new session.
      for (long pid : server_.sessionTree()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    } else {
      freezeServer(true);  // holds the copy until the pause has landed
      // The signal does not stop the process at once: the command asks the core to pause, waits
      // for the reply, prints the note and only then stops itself. State "T" therefore means that
      // the "pausado em" text is already written.
      ASSERT_EQ(::kill(run.pid(), SIGTSTP), 0);
      bool stopped = false;
      for (int i = 0; i < 2000 && !stopped; ++i) {
        stopped = processState(run.pid()) == 'T';
        if (!stopped) ::usleep(10000);
      }
      freezeServer(false);
      ASSERT_TRUE(stopped) << run.err();
      EXPECT_NE(run.err().find("kestrelvane: pausado em "), std::string::npos) << run.err();
      // The bytes kept so far are in a file without a name, so neither a temporary file nor the
      // destination may be visible during the pause.
      EXPECT_TRUE(leftovers(local_.path()).empty());
      EXPECT_FALSE(fs::exists(local("new")));
      // What the shell's fg sends; the command then requests the download again under the same
      // resume id.
      ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    }
    // Leaves room for retries: the pauses between the first six attempts to reconnect add up to 1
    // + 2 + 4 + 8 + 16 = 31 s.
    EXPECT_EQ(run.wait(60s), 0) << run.err();
    EXPECT_NE(run.err().find(lost ? "kestrelvane: conexão perdida em " : "kestrelvane: continuando de "),
              std::string::npos)
        << run.err();
    // Compared inside EXPECT_TRUE so that a failure does not print 128 MiB of random bytes.
    EXPECT_TRUE(testpeer::readFile(local("new")) == data);
    EXPECT_TRUE(leftovers(local_.path()).empty());
  }
}

// The lines the progress bar drew on the terminal: the text between carriage returns, without the
// erase-line sequence.
std::vector<std::string> drawnLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // The search goes on one character after each carriage return, so the one that ends a line also
  // starts the next: "\rab\rcd\n" gives "ab" and "cd". Text before the first carriage return is
  // left out.
  while ((pos = output.find('\r', pos)) != std::string::npos) {
    const std::size_t end = output.find_first_of("\r\n", pos + 1);
    std::string line = output.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    for (std::size_t at; (at = line.find("\x1b[K")) != std::string::npos;) line.erase(at, 3);
    if (!line.empty()) lines.push_back(line);
    pos = pos + 1;
  }
  return lines;
}

TEST_F(SftpCommands, ProgressShowsTheNameAndFollowsTheWidth) {
  // 36 characters: it fits beside the bar at 120 columns but not at 40, where its beginning must
  // give way.
  const std::string name = "quite-a-long-name-for-a-download.bin";
  testpeer::writeFile(remote(name), "");
  fs::resize_file(remote(name), 200u << 20);
  // Standard error on the terminal, where the bar is drawn.
  PtyRun run(args({"get", remote(name), local("copy")}), 120, 24, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  ASSERT_TRUE(run.waitFor(name + "  [", 30s)) << run.output();
  freezeServer(true);  // no more progress: what comes now is drawn for the new width
  run.resize(40, 24);
  bool fitted = false;
  // A redraw for the new width is known by its leading ellipsis with the end of the name kept.
  // Width is measured in columns because the ellipsis takes three bytes but one column. The
  // terminal output keeps the older, wider lines too, so one fitting line is enough.
  for (int i = 0; i < 1000 && !fitted; ++i) {
    for (const auto& line : drawnLines(run.output())) {
      if (line.starts_with("\u2026") && line.find(".bin ") != std::string::npos && displayColumns(line) < 40)
        fitted = true;
    }
    if (!fitted) run.waitFor("\r\u2026", 10ms);
  }
  // Ends the run by a cancel instead of copying the remaining data; the server is thawed right
  // after, before any check, so that the command can finish.
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  freezeServer(false);
  EXPECT_TRUE(fitted) << run.output();
  EXPECT_EQ(run.wait(), 130) << run.output();
  for (const auto& line : drawnLines(run.output())) EXPECT_LT(displayColumns(line), 120) << line;
  EXPECT_FALSE(fs::exists(local("copy")));
}

}  // namespace
}  // namespace kv::cli::test
