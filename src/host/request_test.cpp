// decodeRequest: member matching, duplicates, null, type errors, raw settings, nested records.
#include "host/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kv::host {
namespace {

using namespace std::string_literals;

Request decodeOk(std::string_view payload) {
  auto r = decodeRequest(payload);
  EXPECT_TRUE(r.ok()) << payload << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : Request{};
}

TEST(DecodeRequest, FullSessionOpen) {
  const Request r = decodeOk(R"({
    "version": 1, "id": "r1", "op": "session.open", "session": "0b8f7e36-3c0a-4a4e-9d47-6d7d4c6a1f00",
    "cols": 120, "rows": 40, "keepAliveSeconds": 30, "allowWSL": true,
    "identityFiles": ["/h/.ssh/id_ed25519", "/h/.ssh/id_rsa"],
    "profile": {"id": "p1", "name": "prod", "kind": "ssh", "host": "srv", "user": "ana", "port": 2222,
                "keyPath": "C:\\keys\\id", "favorite": true, "localShell": "", "rdpClipboard": false,
                "jumpHosts": [{"host": "j1", "user": "u1", "port": 22, "keyPath": "k1"},
                              {"host": "j2", "user": "u2", "port": 0, "keyPath": ""}]},
    "unknownExtra": {"nested": [1, 2, {"x": null}]}
  })");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.op, "session.open");
  EXPECT_EQ(r.session, "0b8f7e36-3c0a-4a4e-9d47-6d7d4c6a1f00");
  EXPECT_EQ(r.cols, 120);
  EXPECT_EQ(r.rows, 40);
  EXPECT_EQ(r.keepAliveSeconds, 30);
  EXPECT_EQ(r.identityFiles, (std::vector<std::string>{"/h/.ssh/id_ed25519", "/h/.ssh/id_rsa"}));
  EXPECT_TRUE(r.allowWSL);
  EXPECT_FALSE(r.settings.has_value());
  EXPECT_FALSE(r.offset.has_value());
  EXPECT_FALSE(r.profilesSet);

  store::Profile want;
  want.id = "p1";
  want.name = "prod";
  want.kind = "ssh";
  want.host = "srv";
  want.user = "ana";
  want.port = 2222;
  want.keyPath = "C:\\keys\\id";
  want.favorite = true;
  want.jumpHosts = {{"j1", "u1", 22, "k1"}, {"j2", "u2", 0, ""}};
  want.jumpHostsSet = true;
  EXPECT_EQ(r.profile, want);
}

TEST(DecodeRequest, CloudMetricsAndSecrets) {
  const Request r = decodeOk(R"({"op":"s3.open","answer":"pw","text":"clip\u003c",
    "s3":{"region":"sa-east-1","accessKey":"AK","secretKey":"SK","sessionToken":"ST","allowUpload":true,
          "bucket":"b","key":"k/","token":"t"},
    "metrics":{"uptime":true,"cpu":true,"memory":false,"disk":true,"allMounts":true,"network":true,"tcp":true,"openFiles":true}})");
  EXPECT_EQ(r.cloud.region, "sa-east-1");
  EXPECT_EQ(r.cloud.accessKey, "AK");
  EXPECT_EQ(r.cloud.secretKey.view(), "SK");
  EXPECT_EQ(r.cloud.sessionToken.view(), "ST");
  EXPECT_TRUE(r.cloud.allowUpload);
  EXPECT_EQ(r.cloud.bucket, "b");
  EXPECT_EQ(r.cloud.key, "k/");
  EXPECT_EQ(r.cloud.token, "t");
  EXPECT_EQ(r.answer.view(), "pw");
  EXPECT_EQ(r.text.view(), "clip<");
  EXPECT_EQ(r.metrics, (transport::Metrics{true, true, false, true, true, true, true, true}));
}

// Each case decodes successfully and checks one property.
struct Case {
  const char* name;
  std::string payload;
  std::function<void(const Request&)> check;
};

TEST(DecodeRequest, LenientRules) {
  const Case cases[] = {
      // Names: exact or case-insensitive, both land in the same field, the last one wins.
      {"folded then exact", R"({"ID":"a","id":"b"})", [](auto& r) { EXPECT_EQ(r.id, "b"); }},
      {"exact then folded", R"({"id":"b","ID":"a"})", [](auto& r) { EXPECT_EQ(r.id, "a"); }},
      {"Op in capitals", R"({"OP":"hello"})", [](auto& r) { EXPECT_EQ(r.op, "hello"); }},
      {"mixed case", R"({"KEEPALIVEseconds":7,"ProfileId":"x"})",
       [](auto& r) {
         EXPECT_EQ(r.keepAliveSeconds, 7);
         EXPECT_EQ(r.profileID, "x");
       }},
      {"kelvin sign", "{\"\xE2\x84\xAA" "eepAliveSeconds\":5}", [](auto& r) { EXPECT_EQ(r.keepAliveSeconds, 5); }},
      {"long s", "{\"\xC5\xBF" "ession\":\"s\"}", [](auto& r) { EXPECT_EQ(r.session, "s"); }},
      {"dotless i is another name", "{\"\xC4\xB1" "d\":\"x\"}", [](auto& r) { EXPECT_EQ(r.id, ""); }},
      {"nested names fold too", R"({"S3":{"SECRETKEY":"k"},"Profile":{"JUMPHOSTS":[{"HOST":"h"}]}})",
       [](auto& r) {
         EXPECT_EQ(r.cloud.secretKey.view(), "k");
         ASSERT_EQ(r.profile.jumpHosts.size(), 1u);
         EXPECT_EQ(r.profile.jumpHosts[0].host, "h");
       }},
      {"unknown members of any type ignored", R"({"zz":{"a":[1.5,"x",{}]},"id":"a","Id2":1e999})",
       [](auto& r) { EXPECT_EQ(r.id, "a"); }},
      // Duplicates: the last wins and replaces records and lists completely.
      {"duplicate scalar", R"({"cols":1,"cols":2})", [](auto& r) { EXPECT_EQ(r.cols, 2); }},
      {"duplicate record replaced", R"({"s3":{"region":"a","bucket":"b"},"s3":{"region":"c"}})",
       [](auto& r) {
         EXPECT_EQ(r.cloud.region, "c");
         EXPECT_EQ(r.cloud.bucket, "");
       }},
      {"duplicate profile drops earlier jump hosts",
       R"({"profile":{"name":"a","jumpHosts":[{"host":"j"}]},"profile":{"kind":"ssh"}})",
       [](auto& r) {
         EXPECT_EQ(r.profile.name, "");
         EXPECT_EQ(r.profile.kind, "ssh");
         EXPECT_TRUE(r.profile.jumpHosts.empty());
         EXPECT_FALSE(r.profile.jumpHostsSet);
       }},
      {"duplicate list replaced", R"({"profiles":[{"name":"a"},{"name":"b"}],"profiles":[{"name":"c"}]})",
       [](auto& r) {
         ASSERT_EQ(r.profiles.size(), 1u);
         EXPECT_EQ(r.profiles[0].name, "c");
       }},
      {"duplicate secret", R"({"answer":"first","answer":"second"})", [](auto& r) { EXPECT_EQ(r.answer.view(), "second"); }},
      // null: the zero value, also when it comes last.
      {"null string", R"({"id":null})", [](auto& r) { EXPECT_EQ(r.id, ""); }},
      {"null after a value", R"({"id":"a","id":null,"cols":3,"cols":null,"vncTLS":true,"vncTLS":null})",
       [](auto& r) {
         EXPECT_EQ(r.id, "");
         EXPECT_EQ(r.cols, 0);
         EXPECT_FALSE(r.vncTLS);
       }},
      {"null record", R"({"s3":{"region":"a"},"s3":null,"metrics":null})",
       [](auto& r) {
         EXPECT_EQ(r.cloud.region, "");
         EXPECT_EQ(r.metrics, transport::Metrics{});
       }},
      {"null list is not created", R"({"profiles":[{}],"profiles":null})",
       [](auto& r) {
         EXPECT_FALSE(r.profilesSet);
         EXPECT_TRUE(r.profiles.empty());
       }},
      {"empty list is created", R"({"profiles":[]})",
       [](auto& r) {
         EXPECT_TRUE(r.profilesSet);
         EXPECT_TRUE(r.profiles.empty());
       }},
      {"null list item is a zero profile", R"({"profiles":[null,{"name":"b"}]})",
       [](auto& r) {
         ASSERT_EQ(r.profiles.size(), 2u);
         EXPECT_EQ(r.profiles[0], store::Profile{});
         EXPECT_EQ(r.profiles[1].name, "b");
       }},
      {"null jump hosts", R"({"profile":{"jumpHosts":null}})", [](auto& r) { EXPECT_FALSE(r.profile.jumpHostsSet); }},
      // Optional integers tell absent (and null) from 0.
      {"optionals absent", R"({})",
       [](auto& r) {
         EXPECT_FALSE(r.offset.has_value());
         EXPECT_FALSE(r.limit.has_value());
         EXPECT_FALSE(r.mode.has_value());
       }},
      {"optionals zero", R"({"offset":0,"limit":0,"mode":0})",
       [](auto& r) {
         EXPECT_EQ(r.offset, std::optional<int64_t>(0));
         EXPECT_EQ(r.limit, std::optional<int64_t>(0));
         EXPECT_EQ(r.mode, std::optional<int64_t>(0));
       }},
      {"optionals null", R"({"offset":5,"offset":null,"limit":null,"mode":null})",
       [](auto& r) {
         EXPECT_FALSE(r.offset.has_value());
         EXPECT_FALSE(r.limit.has_value());
         EXPECT_FALSE(r.mode.has_value());
       }},
      {"optional negative", R"({"offset":-1,"mode":420})",
       [](auto& r) {
         EXPECT_EQ(r.offset, std::optional<int64_t>(-1));
         EXPECT_EQ(r.mode, std::optional<int64_t>(420));
       }},
      {"integer limits", R"({"cols":-9223372036854775808,"rows":9223372036854775807})",
       [](auto& r) {
         EXPECT_EQ(r.cols, INT64_MIN);
         EXPECT_EQ(r.rows, INT64_MAX);
       }},
      // Settings: the value's bytes exactly.
      {"settings object with inner white space", "{\"settings\" :  { \"a\" : [1, 2],\n\t\"b\":\"\\u0041\" }  }",
       [](auto& r) { EXPECT_EQ(r.settings, std::optional<std::string>("{ \"a\" : [1, 2],\n\t\"b\":\"\\u0041\" }")); }},
      {"settings null", R"({"settings":null})", [](auto& r) { EXPECT_EQ(r.settings, std::optional<std::string>("null")); }},
      {"settings string keeps escapes", R"({"settings":"x\u0041"})",
       [](auto& r) { EXPECT_EQ(r.settings, std::optional<std::string>(R"("x\u0041")")); }},
      {"settings keeps invalid UTF-8 bytes", "{\"settings\":[\"\xFF\"]}",
       [](auto& r) { EXPECT_EQ(r.settings, std::optional<std::string>("[\"\xFF\"]")); }},
      {"settings last wins", R"({"settings":1,"Settings":{"x":2}})",
       [](auto& r) { EXPECT_EQ(r.settings, std::optional<std::string>(R"({"x":2})")); }},
      // Text decoding.
      {"invalid UTF-8 becomes U+FFFD", "{\"id\":\"a\xFF" "b\xE2\x82\"}",
       [](auto& r) { EXPECT_EQ(r.id, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      {"lone surrogate becomes U+FFFD", R"({"text":"\ud800x","path":"\udc00"})",
       [](auto& r) {
         EXPECT_EQ(r.text.view(), "\xEF\xBF\xBDx");
         EXPECT_EQ(r.path, "\xEF\xBF\xBD");
       }},
      {"invalid byte in a member name", "{\"i\xFF" "d\":\"x\"}", [](auto& r) { EXPECT_EQ(r.id, ""); }},
      {"NUL escape kept", R"({"path":"a\u0000b"})", [](auto& r) { EXPECT_EQ(r.path, "a\0b"s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeRequest(c.payload);
    ASSERT_TRUE(r.ok()) << r.error().text();
    c.check(*r);
  }
}

TEST(DecodeRequest, TopLevelNullIsAZeroRequest) {
  const Request r = decodeOk(" null ");
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.version, 0);
  EXPECT_FALSE(r.settings.has_value());
  EXPECT_FALSE(r.offset.has_value());
  EXPECT_FALSE(r.profilesSet);
  EXPECT_EQ(r.profile, store::Profile{});
}

TEST(DecodeRequest, Rejects) {
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string cases[] = {
      // Not an object, or not JSON.
      "", "   ", "[]", "[{\"id\":\"a\"}]", R"("id")", "1", "true", "{", R"({"id":"a",})", "{\"id\":\"a\"} x",
      R"({"id":"a"}{"id":"b"})", R"({"id":"a"} // c)", "{\"id\":\"\x01\"}", R"({"id":'a'})",
      // Wrong types, each alone.
      R"({"id":1})", R"({"id":true})", R"({"id":["a"]})", R"({"op":{}})",
      R"({"cols":"1"})", R"({"cols":1.0})", R"({"cols":1.5})", R"({"cols":1e2})", R"({"cols":true})",
      R"({"cols":9223372036854775808})", R"({"rows":-9223372036854775809})", R"({"cols":1e400})",
      R"({"cols":123456789012345678901234567890})", R"({"offset":1.5})", R"({"limit":"10"})", R"({"mode":[]})",
      R"({"vncTLS":1})", R"({"vncTLS":"true"})", R"({"cancelled":0})",
      R"({"answer":5})", R"({"text":{}})", R"({"s3":{"secretKey":5}})", R"({"s3":"x"})", R"({"s3":[]})",
      R"({"metrics":true})", R"({"metrics":{"cpu":1}})",
      R"({"identityFiles":"/k"})", R"({"identityFiles":[1]})", R"({"identityFiles":[["/k"]]})", R"({"identityFiles":{}})",
      R"({"profile":[]})", R"({"profile":"p"})", R"({"profile":{"port":"22"}})", R"({"profile":{"favorite":"yes"}})",
      R"({"profile":{"jumpHosts":{}}})", R"({"profile":{"jumpHosts":[1]}})", R"({"profile":{"jumpHosts":[{"port":22.5}]}})",
      R"({"profiles":{}})", R"({"profiles":[1]})", R"({"profiles":["p"]})", R"({"profiles":[[]]})",
      R"({"profiles":[{"name":"ok"},{"port":true}]})",
      // A wrong type fails even when a later duplicate is well typed.
      R"({"cols":"1","cols":1})",
      // Nesting beyond the limit, even under an unknown member.
      "{\"zz\":" + deep + "}",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeRequest(c).ok()) << "accepted: " << c;
  }
}

TEST(DecodeRequest, ErrorsNameTheFieldNotTheValue) {
  auto r = decodeRequest(R"({"s3":{"secretKey":12345678},"profile":{"jumpHosts":[{},{"port":"x"}]}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "member \"s3\": member \"secretKey\": expected a string");
  auto p = decodeRequest(R"({"profile":{"jumpHosts":[{},{"port":"x"}]}})");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "member \"profile\": member \"jumpHosts\": item 1: member \"port\": expected an integer");
}

}  // namespace
}  // namespace kv::host
