// The policy file rules on temporary files: absence, trust (owner, write bits, symlinks, file
// type) and size. Cases whose file must be owned by root run only as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "policy/policy.h"

namespace kv::policy {
namespace {

namespace fs = std::filesystem;

// Runs loadFromFile on real files in a fresh temporary directory and checks which of three
// outcomes follows: no policy, a valid one or an invalid one. Each case's setup function builds
// the file layout and returns the path to load; the single test then loads it and checks the
// result. The directory is removed after each case, so cases share nothing. The document blocks
// only vnc, which makes a valid load easy to tell from an invalid one that blocks every feature.
const std::string kDoc = R"({"version":1,"blocked":["vnc"]})";

enum class Expect { kNone, kValid, kInvalid };

struct FileCase {
  const char* name;
  // Prepares `path` (the path to load) inside the empty directory `dir`; returns the path.
  std::function<fs::path(const fs::path& dir)> setup;
  Expect expect;
  // Without root the file would belong to the test's user and be refused for its owner, so a case
  // such as GroupWritable would pass without reaching its own rule.
  bool needsRoot = false;  // the file must be root-owned for the case to test its rule
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The temporary stream closes at the end of its statement, so the content is written before the
// mode changes. The mode is set explicitly because the umask, often 022, would turn a requested
// 0664 into 0644.
void writeFile(const fs::path& p, const std::string& content, fs::perms perms = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

fs::path plainFile(const fs::path& dir, const std::string& content, fs::perms perms = fs::perms(0644)) {
  const fs::path p = dir / "policy.json";
  writeFile(p, content, perms);
  return p;
}

class PolicyFile : public testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    std::string tmpl = (fs::temp_directory_path() / "kv-policy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_P(PolicyFile, Loads) {
  const FileCase& c = GetParam();
  // Checked before setup runs, because some setups, such as the chown to another user, need root
  // themselves.
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs a root-owned file";
  const Policy p = loadFromFile(c.setup(dir_).string());
  switch (c.expect) {
    case Expect::kNone:
      EXPECT_FALSE(p.Managed());
      EXPECT_FALSE(p.Invalid());
      break;
    case Expect::kValid:
      EXPECT_TRUE(p.Managed());
      EXPECT_FALSE(p.Invalid());
      EXPECT_EQ(p.Blocked(), std::vector<std::string>{"vnc"});
      break;
    case Expect::kInvalid:
      EXPECT_TRUE(p.Invalid());
      // Every feature must be blocked, not only the vnc named in the document.
      EXPECT_EQ(p.Blocked().size(), kFeatures.size());
      break;
  }
}

// MissingFile and MissingDirectory are the only layouts that count as no policy. LargestDocument
// pads the 31-byte document with newlines to exactly 65,536 bytes, the most Parse accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFile,
    testing::Values(
        FileCase{"MissingFile", [](const fs::path& d) { return d / "policy.json"; }, Expect::kNone},
        FileCase{"MissingDirectory", [](const fs::path& d) { return d / "absent" / "policy.json"; }, Expect::kNone},
        FileCase{"RootOwned", [](const fs::path& d) { return plainFile(d, kDoc); }, Expect::kValid, true},
        FileCase{"RootOwnedPrivate", [](const fs::path& d) { return plainFile(d, kDoc, fs::perms(0600)); },
                 Expect::kValid, true},
        FileCase{"GroupWritable", [](const fs::path& d) { return plainFile(d, kDoc, fs::perms(0664)); },
                 Expect::kInvalid, true},
        FileCase{"OtherWritable", [](const fs::path& d) { return plainFile(d, kDoc, fs::perms(0646)); },
                 Expect::kInvalid, true},
        FileCase{"OwnedByOtherUser",
                 [](const fs::path& d) {
                   const fs::path p = plainFile(d, kDoc);
                   // Only the owner changes; the group stays 0 and the mode 0644, so ownership is
                   // the one reason left to refuse the file.
                   EXPECT_EQ(::chown(p.c_str(), 65534, 0), 0);
                   return p;
                 },
                 Expect::kInvalid, true},
        FileCase{"SymlinkToValidFile",
                 [](const fs::path& d) {
                   // The target would load as valid by itself, so the refusal must come from the
                   // link.
                   writeFile(d / "real.json", kDoc);
                   fs::create_symlink(d / "real.json", d / "policy.json");
                   return d / "policy.json";
                 },
                 Expect::kInvalid, true},
        FileCase{"DanglingSymlink",
                 [](const fs::path& d) {
                   // Following the link would report a missing file, which must not be mistaken
                   // for no policy.
                   fs::create_symlink(d / "nowhere.json", d / "policy.json");
                   return d / "policy.json";
                 },
                 Expect::kInvalid},
        FileCase{"Directory",
                 [](const fs::path& d) {
                   fs::create_directory(d / "policy.json");
                   return d / "policy.json";
                 },
                 Expect::kInvalid},
        FileCase{"Fifo",
                 [](const fs::path& d) {
                   // A plain blocking open for reading would hang here, as the FIFO has no writer.
                   EXPECT_EQ(::mkfifo((d / "policy.json").c_str(), 0644), 0);
                   return d / "policy.json";
                 },
                 Expect::kInvalid},
        FileCase{"ParentIsAFile",
                 [](const fs::path& d) {
                   // A path through a regular file fails with ENOTDIR, not ENOENT, and must not
                   // count as absent.
                   writeFile(d / "etc", kDoc);
                   return d / "etc" / "policy.json";
                 },
                 Expect::kInvalid, true},
        FileCase{"Empty", [](const fs::path& d) { return plainFile(d, ""); }, Expect::kInvalid, true},
        FileCase{"Malformed", [](const fs::path& d) { return plainFile(d, R"({"version":1})"); },
                 Expect::kInvalid, true},
        FileCase{"LargestDocument",
                 [](const fs::path& d) { return plainFile(d, kDoc + std::string(65'536 - kDoc.size(), '\n')); },
                 Expect::kValid, true},
        FileCase{"OverFileLimit",
                 [](const fs::path& d) {
                   // One byte more than kPolicyFileMaxBytes in total; the padding is valid JSON
                   // whitespace.
                   return plainFile(d, kDoc + std::string(platform::kPolicyFileMaxBytes + 1 - kDoc.size(), ' '));
                 },
                 Expect::kInvalid, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::policy
