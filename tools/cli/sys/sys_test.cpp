// The front end's OS layer on the system it was built for: run here and, cross-built, under Wine
// (scripts/windows-smoke-cli.sh), so both implementations answer the same cases.
#include "cli/sys/sys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv::cli::sys {
namespace {

namespace fs = std::filesystem;

// Checks the front end's OS layer against real files and the real clock arithmetic and random
// source. The file tests each build a scratch directory that is removed when the test ends, set
// files up through plain streams, call the layer, then read the result back through those streams,
// so a fault in the layer cannot hide itself. Expected paths are built with the same helper as the
// inputs, which keeps separators equal on both systems. Error texts are compared by their fixed
// beginning where the system supplies the rest.
class TempDir {
 public:
  TempDir() {
    unsigned char r[8];
    EXPECT_TRUE(randomBytes(r, sizeof r));
    std::string name = "kv-sys-test-";
    // One hex digit comes from the low four bits of each byte, so 0x3f gives 'f' and eight bytes
    // give eight digits; runs side by side then get different directories.
    for (unsigned char b : r) name += "0123456789abcdef"[b & 15];
    dir_ = fs::temp_directory_path() / name;
    fs::create_directory(dir_);
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file that cannot be deleted, which
    // matters inside a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The order of a directory listing is unspecified, so compare the result directly only when one
  // name is expected, or sort it first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path dir_;
};

// The temporary stream closes at the end of the statement, so the text has been handed to the
// system before the next call looks at the file.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CliSys, UtcSecondsCountsAsTimegm) {
  const struct {
    int year, month, day, hour, minute, second;
    std::int64_t want;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 2, 29, 12, 0, 0, 951825600},
      {2038, 1, 19, 3, 14, 8, 2147483648LL},  // past 32 bits
      {1999, 12, 31, 23, 59, 60, 946684800},  // a 60th second is the next minute
  };
  for (const auto& c : cases) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2000-02-29 goes in as 100, 1, 29.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(utcSeconds(tm), c.want) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CliSys, RandomBytesAreNotAFixedFill) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(randomBytes(a, sizeof a));
  ASSERT_TRUE(randomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + sizeof a), std::string(b, b + sizeof b));
  // A generator that reports success but leaves the zeroed buffer alone would fail here.
  EXPECT_NE(std::string(a, a + sizeof a), std::string(sizeof a, '\0'));
}

TEST(CliSysFiles, ExpandPatternMatchesTheLastPart) {
  TempDir d;
  for (const char* name : {"b.conf", "a.conf", "c.txt", ".hidden.conf"}) put(d.path(name), "x");
  const struct {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"*.conf", {"a.conf", "b.conf"}},  // sorted, dot files left out
      {"?.txt", {"c.txt"}},
      {"none*", {}},
      {"a.conf", {"a.conf"}},  // no wildcard: the name itself when it is there
      {"missing", {}},
  };
  for (const auto& c : cases) {
    auto got = expandPattern(d.path(c.pattern));
    ASSERT_TRUE(got) << c.pattern;
    std::vector<std::string> want;
    // Matches come back with the directory part of the pattern in front, so the wanted names get
    // the same prefix.
    for (const auto& n : c.want) want.push_back(d.path(n));
    EXPECT_EQ(*got, want) << c.pattern;
  }
}

TEST(CliSysFiles, ReplaceFileLeavesOnlyTheTarget) {
  TempDir d;
  const std::string target = d.path("shot.png");
  ASSERT_TRUE(replaceFile(target, "first").ok());
  EXPECT_EQ(get(target), "first");
  ASSERT_TRUE(replaceFile(target, "second, longer").ok());
  EXPECT_EQ(get(target), "second, longer");
  EXPECT_EQ(d.names(), std::vector<std::string>{"shot.png"});

  // With no parent directory the temporary file cannot be created, so the error names that file
  // and not the target. What follows ".tmp-" varies from run to run and is not compared.
  const std::string nowhere = d.path("no-such-dir") + "/shot.png";
  auto st = replaceFile(nowhere, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("criar " + nowhere + ".tmp-", 0), 0u) << st.error().text();
  EXPECT_EQ(d.names(), std::vector<std::string>{"shot.png"});
}

TEST(CliSysFiles, NewPrivateFileRefusesAnExistingName) {
  TempDir d;
  const std::string f = d.path("draft.txt");
  ASSERT_TRUE(writeNewPrivateFile(f, "hello").ok());
  auto again = writeNewPrivateFile(f, "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text().rfind("abrir " + f + ": ", 0), 0u) << again.error().text();
  // The refused second write must leave the first text whole, neither truncated nor replaced.
  EXPECT_EQ(get(f), "hello");
  auto head = readFileNoFollow(f, 3);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(*head, "hel");
  auto missing = readFileNoFollow(d.path("none"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("abrir " + d.path("none") + ": ", 0), 0u);
}

TEST(CliSysFiles, PrivateDirectoryIsNewOrRefused) {
  TempDir d;
  ASSERT_TRUE(makePrivateDirectory(d.path("tree")).ok());
  EXPECT_TRUE(fs::is_directory(d.path("tree")));
  auto again = makePrivateDirectory(d.path("tree"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "destino local já existe");
}

TEST(CliSysFiles, StampsAndSizes) {
  TempDir d;
  const std::string f = d.path("f");
  EXPECT_FALSE(stampOf(f).exists);
  put(f, "abc");
  const FileStamp one = stampOf(f);
  EXPECT_TRUE(one.exists);
  EXPECT_EQ(one.size, 3);
  // Going from 3 to 6 bytes makes the stamps differ even when both writes fall within one tick of
  // the file clock.
  put(f, "abcdef");
  EXPECT_FALSE(stampOf(f) == one);

  auto size = regularFileSize(f);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, std::optional<std::uint64_t>(6));
  // An empty name joined to the directory yields the directory itself, which has no regular file
  // size but is no error either.
  for (const std::string& none : {d.path("missing"), d.path("")}) {
    auto s = regularFileSize(none);
    ASSERT_TRUE(s.ok()) << none;
    EXPECT_FALSE(*s) << none;  // nothing there, or a directory
  }
  EXPECT_TRUE(isRegularFile(f));
  EXPECT_FALSE(isRegularFile(d.path("missing")));
}

TEST(CliSysFiles, HeldFileReadsWhatWasAppendedBeforeARename) {
  TempDir d;
  const std::string f = d.path("known_hosts");
  put(f, "abc");
  auto held = HeldFile::open(f);
#if defined(_WIN32)
  EXPECT_EQ(held, nullptr);  // held open, the file could not be renamed over
#else
  ASSERT_NE(held, nullptr);
#endif
  std::ofstream(f, std::ios::binary | std::ios::app) << "def";
  put(d.path("new"), "rewritten");
  std::error_code ec;
  fs::rename(d.path("new"), f, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(get(f), "rewritten");
  if (held != nullptr) {
    // The held file stays the old one after the rename: "abc" plus "def" gives "def" from offset 3
    // and nothing from offset 6, its end, while the path already reads "rewritten".
    EXPECT_EQ(held->bytesFrom(3), "def");
    EXPECT_EQ(held->bytesFrom(6), "");
  }
  EXPECT_EQ(HeldFile::open(d.path("missing")), nullptr);
}

}  // namespace
}  // namespace kv::cli::sys
