// Private files on the real file system: permissions, the name rule, exclusivity, symbolic links,
// removal of a file the system did not make private, and temporary names.
#include "privatefile/privatefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#ifdef __linux__
#include <sys/fsuid.h>
#include <unistd.h>
#endif

namespace kv::privatefile {
namespace {

namespace fs = std::filesystem;
using platform::Directory;
namespace fserr = platform::fserr;

// Exercises private file creation in a throwaway directory that TempDir makes and deletes. Tests
// open it with openDir or hand its path to Temp, then judge the outcome twice: by the returned
// file or error identity, and by looking at the directory through std::filesystem. TempDir is
// declared before the Directory and File objects, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-privatefile-XXXXXX").string();
    path_ = mkdtempOrDie(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // directory_iterator leaves out "." and "..", so an empty set means that nothing was created.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  static std::string mkdtempOrDie(std::string& tmpl) {
    // mkdtemp replaces the X characters inside tmpl and returns a pointer into that buffer; the
    // return copies it into a string of its own. ASSERT macros cannot be used in a function that
    // returns a value, hence the abort.
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    return p;
  }
  std::string path_;
};

Directory openDir(const std::string& path) {
  auto d = Directory::open(path);
  EXPECT_TRUE(d.ok()) << d.error().text();
  return std::move(*d);
}

// symlink_status describes the entry itself, so a link standing in for the file would not pass
// with its target's permissions.
fs::perms permsOf(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

TEST(PrivateFile, CreatedOwnerOnlyAndUsable) {
  TempDir tmp;
  Directory dir = openDir(tmp.path());
  auto f = Create(dir, "draft.txt");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->path(), tmp.path() + "/draft.txt");
  EXPECT_EQ(permsOf(f->path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(IsPrivate(*f));
  ASSERT_TRUE(f->writeAll("secret bytes").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  std::ifstream in(tmp.path() + "/draft.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret bytes");
}

TEST(PrivateFile, NameRule) {
  TempDir tmp;
  Directory dir = openDir(tmp.path());
  // The last name is built with its length so that the NUL stays inside it.
  const std::string refused[] = {"", ".", "..", "a/b", "/abs", "../x", "a\\b", "C:x", "x:", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    auto f = Create(dir, name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_TRUE(f.error().is(fserr::invalidArgument())) << f.error().text();
  }
  EXPECT_TRUE(tmp.names().empty());  // nothing touched the disk
  // Names close to the rule that must still pass: dots are refused only as exactly "." or "..",
  // and the non-ASCII bytes of the last name are none of the four forbidden characters.
  for (const char* name : {"...", "a..b", ".hidden", "with space", "\xC3\xA9t\xC3\xA9"}) {
    auto f = Create(dir, name);
    EXPECT_TRUE(f.ok()) << name << ": " << (f.ok() ? "" : f.error().text());
  }
  // The refused names left nothing behind, so the count is exactly the five accepted ones.
  EXPECT_EQ(tmp.names().size(), 5u);
}

TEST(PrivateFile, ExistingNamesAreNeverOpened) {
  TempDir tmp;
  Directory dir = openDir(tmp.path());
  {
    // The inner scope ends this File before the second attempt, which therefore meets an existing
    // name and not a file still held here.
    auto first = Create(dir, "once");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->writeAll("keep").ok());
  }
  auto second = Create(dir, "once");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(fserr::exists())) << second.error().text();
  // "keep" is four bytes; another size would show that the second attempt had truncated or written
  // the file.
  EXPECT_EQ(fs::file_size(tmp.path() + "/once"), 4u);

  // A symbolic link in place of the name is not followed: its target is never created.
  fs::create_symlink(tmp.path() + "/target", tmp.path() + "/link");
  // The link dangles, so a creation that followed it would make the target appear.
  auto viaLink = Create(dir, "link");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_FALSE(fs::exists(tmp.path() + "/target"));
}

TEST(PrivateFile, IsPrivateSeesPermissionChanges) {
  TempDir tmp;
  Directory dir = openDir(tmp.path());
  auto f = Create(dir, "f");
  ASSERT_TRUE(f.ok());
  // fs::permissions replaces the whole mode by default, so the extra bits are tried one at a time
  // and do not add up.
  for (fs::perms extra : {fs::perms::group_read, fs::perms::others_read, fs::perms::others_write}) {
    fs::permissions(f->path(), fs::perms::owner_read | fs::perms::owner_write | extra);
    EXPECT_FALSE(IsPrivate(*f));
  }
  fs::permissions(f->path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(IsPrivate(*f));
  EXPECT_FALSE(IsPrivate(platform::File()));
}

#ifdef __linux__
// A file created with another owner than the effective user (here: another file-system uid) is
// not private: it must be removed and never returned.
TEST(PrivateFile, ForeignOwnerRemoved) {
  // Changing the file-system uid to an arbitrary user needs privilege, so an ordinary run skips
  // the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch the file-system uid";
  TempDir tmp;
  // mkdtemp makes the directory accessible to its owner alone; uid 65534 must be able to create a
  // file in it.
  fs::permissions(tmp.path(), fs::perms::all);
  Directory dir = openDir(tmp.path());
  ::setfsuid(65534);
  auto f = Create(dir, "foreign");
  ::setfsuid(0);
  // The uid is already restored here, because a failing ASSERT returns from the test and would
  // leave the thread with the foreign one.
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(fserr::permissionDenied())) << f.error().text();
  EXPECT_TRUE(tmp.names().empty());
}
#endif

TEST(PrivateFile, TempNames) {
  TempDir tmp;
  std::set<std::string> seen;
  const std::string prefix = ".kestrelvane-download-";
  for (int i = 0; i < 20; ++i) {
    auto f = Temp(tmp.path(), prefix);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_TRUE(IsPrivate(*f));
    const std::string name = fs::path(f->path()).filename().string();
    ASSERT_EQ(name.size(), prefix.size() + kTempSuffixLength);
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    // The search starts after the prefix, which has lower-case letters, a dot and hyphens outside
    // the alphabet.
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", prefix.size()), std::string::npos) << name;
    EXPECT_EQ(fs::path(f->path()).parent_path().string(), tmp.path());
    seen.insert(name);
  }
  // A suffix carries 26 * 5 = 130 random bits, so a repeat among 20 names would point to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PrivateFile, TempRefusals) {
  TempDir tmp;
  // The slash lands inside the combined name, so it is the name rule that refuses it.
  auto badPrefix = Temp(tmp.path(), "sub/");
  ASSERT_FALSE(badPrefix.ok());
  EXPECT_TRUE(badPrefix.error().is(fserr::invalidArgument()));

  // Here the name is fine and opening the directory fails.
  auto missing = Temp(tmp.path() + "/missing", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(fserr::notFound())) << missing.error().text();

  // The directory itself must not be a symbolic link.
  fs::create_directory(tmp.path() + "/real");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/alias");
  auto viaAlias = Temp(tmp.path() + "/alias", "x");
  ASSERT_FALSE(viaAlias.ok());
  EXPECT_TRUE(viaAlias.error().is(fserr::notDirectory())) << viaAlias.error().text();
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/real"));
}

}  // namespace
}  // namespace kv::privatefile
