// Private files against the system's own security calls: a file createPrivateFile made passes
// isPrivateFile, and the same file after its DACL is replaced passes only while the user alone is
// in it (under Wine too, where the DACL becomes Unix mode bits and is read back from them).
#include "platform/private_file.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace kv::platform {
namespace {

std::string userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  char* text = nullptr;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

// A directory of its own under %TEMP%, removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof base, base);
    path_ = std::string(base, n) + "kv-private-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(::GetTickCount64());
    ok_ = ::CreateDirectoryA(path_.c_str(), nullptr) != FALSE;
  }
  ~TempDir() {
    ::DeleteFileA((path_ + "\\f").c_str());
    ::RemoveDirectoryA(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Replaces the DACL of `path` with the one of `sddl`. SetFileSecurity sets exactly that; Wine's
// SetSecurityInfo would add the parent directory's inheritable entries, protected or not.
bool setDacl(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  const BOOL ok = ::SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd);
  ::LocalFree(sd);
  return ok != FALSE;
}

TEST(PrivateFile, CreatedPrivateAndRefusedOnceOthersGetIn) {
  const std::string user = userSid();
  ASSERT_FALSE(user.empty());
  struct Case {
    const char* name;
    std::string sddl;
    bool isPrivate;
  };
  const Case cases[] = {
      {"the user alone", "D:P(A;;FA;;;" + user + ")", true},
      {"Everyone may read", "D:P(A;;FA;;;" + user + ")(A;;FR;;;WD)", false},
      {"Everyone alone", "D:P(A;;FA;;;WD)", false},
      {"a null DACL", "D:NO_ACCESS_CONTROL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    auto dir = Directory::open(tmp.path());
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    {
      auto file = createPrivateFile(dir->handle(), dir->path(), "f");
      ASSERT_TRUE(file.ok()) << file.error().text();
      EXPECT_TRUE(isPrivateFile(file->handle()));
    }
    const std::string path = dir->join("f");
    ASSERT_TRUE(setDacl(path, c.sddl));
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(isPrivateFile(reinterpret_cast<NativeHandle>(h)), c.isPrivate);
    ::CloseHandle(h);
    // Wine turns a null DACL into mode 000, which would keep even the owner from removing it.
    ASSERT_TRUE(setDacl(path, cases[0].sddl));
    const Status removed = removeFileAt(dir->handle(), dir->path(), "f");
    EXPECT_TRUE(removed.ok()) << removed.error().text();
  }
}

}  // namespace
}  // namespace kv::platform
