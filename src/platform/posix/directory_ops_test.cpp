// Nameless private files and names made through an open directory: no name ever shows, with or
// without O_TMPFILE; the data stays readable and writable through the handle; a link never
// replaces a name.
#include "platform/directory_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory, reached in two ways: the code under test works through the
// open `dir_`, while the checks look at `path_` by name.
class DirectoryOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs this string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "kv-dirops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    auto dir = Directory::open(path_);
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = std::move(*dir);
  }
  void TearDown() override { fs::remove_all(path_); }

  // The iterator's order is unspecified; that does not matter while the tests expect at most one
  // name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }
  // Writing leaves the offset at the end, hence the seek. A single read of up to 64 bytes is
  // enough for the short texts used here.
  static std::string readAll(File& f) {
    EXPECT_TRUE(seekFile(f, 0).ok());
    std::string out(64, '\0');
    auto n = f.read(out);
    EXPECT_TRUE(n.ok());
    out.resize(n ? *n : 0);
    return out;
  }

  std::string path_;
  Directory dir_;
};

TEST_F(DirectoryOpsTest, NamelessFilesArePrivateNamelessAndUsable) {
  using Make = std::function<Result<File>()>;
  // The first maker may use O_TMPFILE or fall back, depending on the file system; the second
  // always takes the create-then-unlink way, so that path is tested everywhere.
  for (const auto& [what, make] :
       {std::pair<const char*, Make>{"nameless", [&] { return createNamelessFile(dir_, "n"); }},
        std::pair<const char*, Make>{"unlinked", [&] { return createUnlinkedFile(dir_, "u"); }}}) {
    SCOPED_TRACE(what);
    auto f = make();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(isPrivateFile(f->handle()));
    struct stat st {};
    ASSERT_EQ(::fstat(static_cast<int>(f->handle()), &st), 0);
    // The kernel's own link count rules out a name in any directory, where names() sees only this
    // one.
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_TRUE(f->writeAll("held bytes").ok());
    EXPECT_EQ(readAll(*f), "held bytes");
  }
  // The fallback refuses a name that is taken, and leaves it alone.
  std::ofstream(path_ + "/taken") << "mine";
  // The creation fails before the unlink step is reached; otherwise the existing file would lose
  // its name.
  auto refused = createUnlinkedFile(dir_, "taken");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(fserr::exists()));
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(DirectoryOpsTest, LinksNeverReplaceANameAndLookupsStayInTheDirectory) {
  std::ofstream(path_ + "/taken") << "mine";
  auto f = createLinkableFile(dir_);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_TRUE(f->writeAll("copy").ok());
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  // A failed link does not use up the file: the same handle is published under a free name right
  // after.
  auto refused = linkNamelessFile(*f, dir_, "taken");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(fserr::exists()));
  ASSERT_TRUE(linkNamelessFile(*f, dir_, "published").ok());
  std::ifstream in(path_ + "/published");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copy");
  // The mode was set when the file was still nameless, and linking keeps it.
  EXPECT_EQ(fs::status(path_ + "/published").permissions() & fs::perms::all, fs::perms(0600));

  // Ordinary hard links must refuse a taken name just as nameless files do.
  auto linked = hardLinkAt(dir_, "published", "taken");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().is(fserr::exists()));
  ASSERT_TRUE(hardLinkAt(dir_, "published", "second").ok());

  auto a = lstatAt(dir_, "published");
  auto b = lstatAt(dir_, "second");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->regular());
  // Two hard links are two names of one inode, so both lookups must report the same file.
  EXPECT_TRUE(sameFile(*a, *b));
  fs::create_symlink(path_ + "/published", path_ + "/link");
  // The link points to a regular file, so a lookup that followed it would report that type
  // instead.
  auto link = lstatAt(dir_, "link");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->type, FileInfo::Type::kSymlink);
  auto missing = lstatAt(dir_, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(fserr::notFound()));

  // Asking the open descriptor and asking by path must lead to the same directory.
  auto self = statDirectory(dir_);
  auto byPath = lstatPath(path_);
  ASSERT_TRUE(self.ok() && byPath.ok());
  EXPECT_TRUE(sameFile(*self, *byPath));
  EXPECT_EQ(self->type, FileInfo::Type::kDirectory);
}

}  // namespace
}  // namespace kv::platform
