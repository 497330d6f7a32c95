// Profile JSON: byte-exact output with omitted keys, size, and reading back.
#include "store/profile_json.h"

#include <gtest/gtest.h>

namespace kv::store {
namespace {

// Pins the JSON form of a profile from both sides: exact text going out, and tolerant reading
// coming in. Most tests go through this helper, which records a failure and returns an empty
// string if encoding fails, so the test carries on to its own comparison. Two samples recur, the
// zero Profile and fullProfile, to cover both ends of the optional keys.
std::string encodeProfile(const Profile& p) {
  auto r = json::encode(profileToValue(p));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// Gives every field a value other than its default, so a key dropped from the writer or the binder
// shows up in the comparisons. The combination need not be valid: an ssh profile with a
// telnetEnter would fail normalization.
Profile fullProfile() {
  Profile p;
  p.id = "0b8f7e36-3c0a-4a4e-9d47-6d7d4c6a1f00";
  p.name = "R&D <prod>";
  p.kind = "ssh";
  p.host = "srv";
  p.user = "ana";
  p.port = 22;
  p.keyPath = "C:\\k";
  p.workingDirectory = "/srv";
  p.localShell = "pwsh";
  p.serialDevice = "COM3";
  p.baudRate = 115200;
  p.dataBits = 8;
  p.stopBits = 1;
  p.parity = "none";
  p.flowControl = "rtscts";
  p.serialDTR = true;
  p.serialRTS = true;
  p.serialIdentity = "0403:6001:A1";
  p.group = "g";
  p.favorite = true;
  // The second hop has port 0 and no key, to show that hop fields are written even at their zero
  // value, unlike the optional profile keys.
  p.jumpHosts = {{"j1", "u1", 2222, "k1"}, {"j2", "u2", 0, ""}};
  p.jumpHostsSet = true;
  p.telnetEnter = "crlf";
  p.rdpSize = "auto";
  p.rdpClipboard = true;
  return p;
}

TEST(ProfileJson, ZeroProfileOmitsOptionalKeysAndWritesNullJumpHosts) {
  EXPECT_EQ(encodeProfile(Profile{}),
            R"({"id":"","name":"","kind":"","host":"","user":"","port":0,"keyPath":"","workingDirectory":"",)"
            R"("serialDevice":"","baudRate":0,"dataBits":0,"stopBits":0,"parity":"","flowControl":"",)"
            R"("serialDTR":false,"serialRTS":false,"serialIdentity":"","group":"","favorite":false,"jumpHosts":null})");
  Profile empty;
  empty.jumpHostsSet = true;
  // With only the flag set the list is written as [] and the object closes right after it, so no
  // optional key follows.
  EXPECT_NE(encodeProfile(empty).find(R"("favorite":false,"jumpHosts":[]})"), std::string::npos);
}

TEST(ProfileJson, FullProfileInDeclaredOrder) {
  // The raw string holds the escapes literally, so this compares the encoded bytes and not the
  // decoded name.
  EXPECT_EQ(encodeProfile(fullProfile()),
            R"({"id":"0b8f7e36-3c0a-4a4e-9d47-6d7d4c6a1f00","name":"R\u0026D \u003cprod\u003e","kind":"ssh",)"
            R"("host":"srv","user":"ana","port":22,"keyPath":"C:\\k","workingDirectory":"/srv","localShell":"pwsh",)"
            R"("serialDevice":"COM3","baudRate":115200,"dataBits":8,"stopBits":1,"parity":"none",)"
            R"("flowControl":"rtscts","serialDTR":true,"serialRTS":true,"serialIdentity":"0403:6001:A1","group":"g",)"
            R"("favorite":true,"jumpHosts":[{"host":"j1","user":"u1","port":2222,"keyPath":"k1"},)"
            R"({"host":"j2","user":"u2","port":0,"keyPath":""}],"telnetEnter":"crlf","rdpSize":"auto","rdpClipboard":true})");
}

TEST(ProfileJson, EachOptionalKeyAppearsOnlyWhenSet) {
  struct Case {
    const char* key;
    // A captureless lambda converts to this plain function pointer, letting each row set just one
    // field.
    void (*set)(Profile&);
  };
  const Case cases[] = {
      {R"("localShell":"cmd")", [](Profile& p) { p.localShell = "cmd"; }},
      {R"("telnetEnter":"cr")", [](Profile& p) { p.telnetEnter = "cr"; }},
      {R"("rdpSize":"1280x720")", [](Profile& p) { p.rdpSize = "1280x720"; }},
      {R"("rdpClipboard":true)", [](Profile& p) { p.rdpClipboard = true; }},
  };
  const std::string base = encodeProfile(Profile{});
  for (const auto& c : cases) {
    // First proves that the key is absent by default; without this the later search could succeed
    // for the wrong reason.
    EXPECT_EQ(base.find(c.key), std::string::npos);
    Profile p;
    c.set(p);
    const std::string out = encodeProfile(p);
    EXPECT_NE(out.find(c.key), std::string::npos) << out;
    // The extra 1 is the comma before the new member. For "rdpClipboard":true, which is 19
    // characters, the output must grow by exactly 20, so nothing else may change.
    EXPECT_EQ(out.size(), base.size() + std::string_view(c.key).size() + 1);
  }
}

TEST(ProfileJson, SizeIsTheEncodedLength) {
  for (const Profile& p : {Profile{}, fullProfile()}) {
    EXPECT_EQ(profileJsonSize(p), encodeProfile(p).size());
  }
}

TEST(ProfileJson, ReadsBackWhatItWrites) {
  for (const Profile& p : {Profile{}, fullProfile()}) {
    const std::string text = encodeProfile(p);
    auto node = json::parse(text);
    ASSERT_TRUE(node.ok());
    auto back = profileFromNode(*node);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Equality covers jumpHostsSet too, so the zero profile must return from null with the flag
    // still false.
    EXPECT_EQ(*back, p);
    // Binding moves strings out of its node, so this would fail if profileFromNode decoded the
    // caller's node instead of a copy. The id is the first key written, hence index 0.
    EXPECT_EQ(node->members.at(0).second.string, p.id);  // the const node is left intact
  }
}

TEST(ProfileJson, FromNode) {
  struct Case {
    const char* json;
    bool ok;
    void (*check)(const Profile&);
  };
  const Case cases[] = {
      {"null", true, [](const Profile& p) { EXPECT_EQ(p, Profile{}); }},
      {R"({"KeyPath":"k","JUMPHOSTS":[{"KEYPATH":"j","Port":7}],"rdpclipboard":true})", true,
       [](const Profile& p) {
         // Keys match without regard to case, both in the profile and inside a hop.
         EXPECT_EQ(p.keyPath, "k");
         ASSERT_EQ(p.jumpHosts.size(), 1u);
         // The hop names only a port and a key, so host and user stay empty.
         EXPECT_EQ(p.jumpHosts[0], (JumpHost{"", "", 7, "j"}));
         EXPECT_TRUE(p.rdpClipboard);
       }},
      {R"({"jumpHosts":[null]})", true,
       [](const Profile& p) {
         ASSERT_EQ(p.jumpHosts.size(), 1u);
         // A null element still counts as a hop, with all its fields at their defaults.
         EXPECT_EQ(p.jumpHosts[0], JumpHost{});
       }},
      {R"({"jumpHosts":[{"host":"a"}],"jumpHosts":null})", true, [](const Profile& p) { EXPECT_FALSE(p.jumpHostsSet); }},
      {R"({"port":65536,"baudRate":-1})", true,  // range checks belong to normalisation
       [](const Profile& p) {
         // Only the type matters when reading: 65536 is stored as given although no valid port is
         // that high. By contrast 22.0 is refused below, as it is not written as an integer.
         EXPECT_EQ(p.port, 65536);
         EXPECT_EQ(p.baudRate, -1);
       }},
      {"[]", false, nullptr},
      {R"("p")", false, nullptr},
      {"1", false, nullptr},
      {R"({"port":22.0})", false, nullptr},
      {R"({"serialDTR":1})", false, nullptr},
      {R"({"jumpHosts":[{"user":false}]})", false, nullptr},
      {R"({"jumpHosts":"j1"})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto node = json::parse(c.json);
    ASSERT_TRUE(node.ok()) << c.json;
    auto p = profileFromNode(*node);
    EXPECT_EQ(p.ok(), c.ok) << c.json;
    // Rows that expect an error carry no check function, so the pointer is tested before the call.
    if (p.ok() && c.check != nullptr) c.check(*p);
  }
}

}  // namespace
}  // namespace kv::store
