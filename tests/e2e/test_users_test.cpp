// The test users live only in the private account database: the machine's own files (seen through
// PID 1's root, outside this process's mount namespace) never name them, and nothing of a user is
// left once it is gone.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

TEST(TestUsers, LiveOnlyInThePrivateAccountDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "making test users needs root";
  const std::string machine = "/proc/1/root/etc/";
  std::string name, home;
  {
    testpeer::TestUser user("pw");
    name = user.name();
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, user.uid());
    home = pw->pw_dir;
    EXPECT_TRUE(home.starts_with(fs::temp_directory_path().string())) << home;
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
      EXPECT_NE(testpeer::readFile("/etc/" + std::string(file)).find(name + ":"), std::string::npos) << file;
      EXPECT_EQ(testpeer::readFile(machine + file).find(name + ":"), std::string::npos) << file;
    }
    testpeer::TestUser second("pw2");  // users made one after another get ids of their own
    EXPECT_NE(second.uid(), user.uid());
  }
  EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace kv::e2e
