// The endpoint's pure rules: a key per data directory, and the Windows pipe's name and access rule.
#include <gtest/gtest.h>

#include <set>

#include "platform/local_endpoint.h"

namespace kv::platform {
namespace {

TEST(LocalEndpointRules, KeyNamesTheDataDirectory) {
  const std::string dirs[] = {"/home/ana/.config/Kestrelvane",
                              "/home/ana/.config/Kestrelvane/",
                              "/tmp/a",
                              "/tmp/b",
                              "C:\\Users\\ana\\AppData\\Roaming\\Kestrelvane",
                              ""};
  std::set<std::string> keys;
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    const std::string k = endpointKey(d);
    EXPECT_EQ(k.size(), 16u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    EXPECT_EQ(endpointKey(d), k) << "stable";
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), std::size(dirs)) << "one key each";
}

TEST(LocalEndpointRules, PipeIsTheUsersAlone) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-512";
  EXPECT_EQ(pipeName(sid, "00ff00ff00ff00ff"), "\\\\.\\pipe\\kestrelvane-" + sid + "-00ff00ff00ff00ff");
  // A protected DACL with one allow entry, for the user: nothing inherited, nobody else.
  EXPECT_EQ(ownerOnlySddl(sid), "D:P(A;;GA;;;" + sid + ")");
}

}  // namespace
}  // namespace kv::platform
