// Policy documents: what is accepted, what makes the policy invalid, and the queries on the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/policy.h"

namespace kv::policy {
namespace {

using Names = std::vector<std::string>;

// Checks policy parsing and queries with three tables of named cases, each run by one
// parameterised test. The valid table compares the exact list of blocked features, including those
// implied by "ssh" and "local". The invalid table needs no expected list, because each bad
// document must block everything. The query table covers policies built directly, by Parse and
// through FromRaw. The list below is what Blocked() returns for an invalid policy, so a new
// feature must be added here at its sorted place.
const Names kAllSorted = {"browser", "clipboard", "credential-save", "ftp",    "ftps",  "local",
                          "logs",    "macros",    "monitor",         "mosh",   "multiexec",
                          "network-tools", "rdp", "s3",              "serial", "sftp",  "ssh",
                          "telnet",  "tunnels",   "vnc",             "x11"};

// A valid document padded with trailing whitespace to exactly `size` bytes.
std::string padded(std::size_t size) {
  // The document itself is 31 bytes, so `size` must be at least that or resize would cut it short.
  // Trailing spaces are legal JSON whitespace, which leaves the length as the only thing that
  // differs between the two size cases.
  std::string doc = R"({"version":1,"blocked":["vnc"]})";
  doc.resize(size, ' ');
  return doc;
}

// `blocked` is compared element by element with Blocked(), so it has to be written in ascending
// byte order and include implied features, whatever order the document uses.
struct ValidCase {
  const char* name;
  std::string doc;
  Names blocked;
};
// GoogleTest finds this overload by the argument's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ParseValid : public testing::TestWithParam<ValidCase> {};

// Managed() is asserted apart from the list because an empty "blocked" array still counts as a
// configured policy.
TEST_P(ParseValid, GivesManagedPolicy) {
  const Policy p = Parse(GetParam().doc);
  EXPECT_TRUE(p.Managed());
  EXPECT_FALSE(p.Invalid());
  EXPECT_EQ(p.Blocked(), GetParam().blocked);
}

// ImpliedAndListed guards the order of work in Parse: repeats are checked against the listed names
// alone, before implied ones are added. With ["x11","ssh","local","sftp"], x11 is listed once and
// implied twice, yet the document is valid. ExactlyAtSizeLimit passes because Parse refuses only
// sizes greater than 65,536. The lambda at the end turns each name into part of the test name, so
// names must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseValid,
    testing::Values(
        ValidCase{"EmptyListBlocksNothing", R"({"version":1,"blocked":[]})", {}},
        ValidCase{"MembersInAnyOrder", R"({"blocked":["vnc","rdp"],"version":1})", {"rdp", "vnc"}},
        ValidCase{"JsonWhitespaceEverywhere", " \r\n\t{ \"version\" : 1 ,\n\"blocked\" : [ \"s3\" , \"logs\" ] }\r\n",
                  {"logs", "s3"}},
        ValidCase{"SshImpliesItsRiders", R"({"version":1,"blocked":["ssh"]})",
                  {"monitor", "mosh", "sftp", "ssh", "tunnels", "x11"}},
        ValidCase{"LocalImpliesX11AndMosh", R"({"version":1,"blocked":["local"]})", {"local", "mosh", "x11"}},
        // Listing a feature that is also implied is not a repetition.
        ValidCase{"ImpliedAndListed", R"({"version":1,"blocked":["x11","ssh","local","sftp"]})",
                  {"local", "monitor", "mosh", "sftp", "ssh", "tunnels", "x11"}},
        ValidCase{"EveryFeature",
                  R"({"version":1,"blocked":["local","ssh","serial","telnet","sftp","ftp","ftps","mosh","x11",)"
                  R"("rdp","vnc","s3","browser","tunnels","monitor","clipboard","credential-save","macros",)"
                  R"("multiexec","logs","network-tools"]})",
                  kAllSorted},
        // Names are compared after escapes are resolved.
        ValidCase{"EscapedNames", R"({"versio\u006e":1,"blocked":["\u0073sh","lo\u0067s"]})",
                  {"logs", "monitor", "mosh", "sftp", "ssh", "tunnels", "x11"}},
        ValidCase{"ExactlyAtSizeLimit", padded(65'536), {"vnc"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Carries no expected result, since all bad documents must give the same policy.
struct InvalidCase {
  const char* name;
  std::string doc;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ParseInvalid : public testing::TestWithParam<InvalidCase> {};

// The full list is compared, not just the flag, so that a policy marked invalid but still holding
// a partial list would be noticed.
TEST_P(ParseInvalid, BlocksEverything) {
  const Policy p = Parse(GetParam().doc);
  EXPECT_TRUE(p.Invalid());
  EXPECT_TRUE(p.Managed());
  EXPECT_EQ(p.Blocked(), kAllSorted);
}

// Most cases differ from a valid document in one detail, so a failure points to one rule.
// EmptyObject gets through the member reading and is refused by the final check that both members
// were seen. NestedGarbageAsExtraMember is refused at the name "x", before its value is read.
// TrailingNul appends the byte to a std::string, because a NUL inside a plain literal would end
// the text there. OverSizeLimit is one byte past the limit and is refused before any token is
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInvalid,
    testing::Values(
        InvalidCase{"Empty", ""},
        InvalidCase{"OnlyWhitespace", "  \n"},
        InvalidCase{"TopLevelArray", R"([{"version":1,"blocked":[]}])"},
        InvalidCase{"EmptyObject", "{}"},
        InvalidCase{"DuplicateName", R"({"version":1,"blocked":["ssh","ssh"]})"},
        InvalidCase{"UnknownName", R"({"version":1,"blocked":["printer"]})"},
        InvalidCase{"NameOtherCase", R"({"version":1,"blocked":["SSH"]})"},
        InvalidCase{"EmptyName", R"({"version":1,"blocked":[""]})"},
        InvalidCase{"ExtraMember", R"({"version":1,"blocked":[],"comment":"x"})"},
        InvalidCase{"MemberNameOtherCase", R"({"Version":1,"blocked":[]})"},
        InvalidCase{"VersionTwice", R"({"version":1,"version":1,"blocked":[]})"},
        InvalidCase{"BlockedTwice", R"({"version":1,"blocked":[],"blocked":[]})"},
        InvalidCase{"Version2", R"({"version":2,"blocked":[]})"},
        InvalidCase{"VersionText", R"({"version":"1","blocked":[]})"},
        InvalidCase{"VersionFraction", R"({"version":1.0,"blocked":[]})"},
        InvalidCase{"VersionExponent", R"({"version":1e0,"blocked":[]})"},
        InvalidCase{"VersionLeadingZero", R"({"version":01,"blocked":[]})"},
        InvalidCase{"VersionNegative", R"({"version":-1,"blocked":[]})"},
        InvalidCase{"VersionTrue", R"({"version":true,"blocked":[]})"},
        InvalidCase{"VersionNull", R"({"version":null,"blocked":[]})"},
        InvalidCase{"VersionMissing", R"({"blocked":["ssh"]})"},
        InvalidCase{"BlockedMissing", R"({"version":1})"},
        InvalidCase{"BlockedNull", R"({"version":1,"blocked":null})"},
        InvalidCase{"BlockedText", R"({"version":1,"blocked":"ssh"})"},
        InvalidCase{"BlockedObject", R"({"version":1,"blocked":{"ssh":true}})"},
        InvalidCase{"EntryNumber", R"({"version":1,"blocked":[1]})"},
        InvalidCase{"EntryNull", R"({"version":1,"blocked":[null]})"},
        InvalidCase{"NestedList", R"({"version":1,"blocked":[["ssh"]]})"},
        InvalidCase{"NestedObject", R"({"version":1,"blocked":[{"ssh":1}]})"},
        InvalidCase{"NestedGarbageAsExtraMember", R"({"version":1,"blocked":[],"x":[[[[{"a":[}]]]]})"},
        InvalidCase{"TrailingCommaInList", R"({"version":1,"blocked":["ssh",]})"},
        InvalidCase{"TrailingCommaInObject", R"({"version":1,"blocked":[],})"},
        InvalidCase{"MissingColon", R"({"version" 1,"blocked":[]})"},
        InvalidCase{"MissingComma", R"({"version":1 "blocked":[]})"},
        InvalidCase{"NotClosed", R"({"version":1,"blocked":[])"},
        InvalidCase{"ListNotClosed", R"({"version":1,"blocked":["ssh")"},
        InvalidCase{"UnterminatedString", R"({"version":1,"blocked":["ssh)"},
        InvalidCase{"TrailingText", R"({"version":1,"blocked":[]}x)"},
        InvalidCase{"SecondObject", R"({"version":1,"blocked":[]}{})"},
        InvalidCase{"TrailingNul", std::string(R"({"version":1,"blocked":[]})") + '\0'},
        InvalidCase{"ByteOrderMark", "\xEF\xBB\xBF" R"({"version":1,"blocked":[]})"},
        InvalidCase{"Comment", R"({"version":1,/* x */"blocked":[]})"},
        InvalidCase{"SingleQuotes", R"({'version':1,'blocked':[]})"},
        InvalidCase{"RawControlInName", "{\"version\":1,\"blocked\":[\"ss\th\"]}"},
        InvalidCase{"InvalidUtf8InName", "{\"version\":1,\"blocked\":[\"ssh\xFF\"]}"},
        InvalidCase{"LoneSurrogateEscape", R"({"version":1,"blocked":["\ud800"]})"},
        InvalidCase{"BadEscape", R"({"version":1,"blocked":["\x73sh"]})"},
        InvalidCase{"OverSizeLimit", padded(65'537)}),
    [](const auto& info) { return std::string(info.param.name); });

// The three denies fields are the expected answers for a feature that implies others, one that
// stands alone, and a name that is not in kFeatures.
struct QueryCase {
  const char* name;
  Policy policy;
  bool managed;
  bool invalid;
  bool deniesSsh;
  bool deniesVnc;
  bool deniesUnknown;
};
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class PolicyQueries : public testing::TestWithParam<QueryCase> {};

// The unknown name separates the two ways of denying: a valid policy looks it up, finds no index
// and allows it, while an invalid policy denies it without looking.
TEST_P(PolicyQueries, Answer) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(c.policy.Managed(), c.managed);
  EXPECT_EQ(c.policy.Invalid(), c.invalid);
  EXPECT_EQ(c.policy.Denies("ssh"), c.deniesSsh);
  EXPECT_EQ(c.policy.Denies("vnc"), c.deniesVnc);
  EXPECT_EQ(c.policy.Denies("nonexistent"), c.deniesUnknown);
}

// Policy() and RawAbsent must answer alike, as must MakeInvalid() and RawUnreadable, which pins
// the mapping in FromRaw. EmptyPolicy differs from NoPolicy only in Managed().
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyQueries,
    testing::Values(QueryCase{"NoPolicy", Policy(), false, false, false, false, false},
                    QueryCase{"EmptyPolicy", Parse(R"({"version":1,"blocked":[]})"), true, false, false, false, false},
                    QueryCase{"SshBlocked", Parse(R"({"version":1,"blocked":["ssh"]})"), true, false, true, false, false},
                    QueryCase{"Invalid", Policy::MakeInvalid(), true, true, true, true, true},
                    QueryCase{"RawAbsent", FromRaw(platform::RawPolicy::absent()), false, false, false, false, false},
                    QueryCase{"RawUnreadable", FromRaw(platform::RawPolicy::unreadable()), true, true, true, true, true},
                    QueryCase{"RawDocument", FromRaw(platform::RawPolicy::text(R"({"version":1,"blocked":["vnc"]})")),
                              true, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither the invalid flag nor a denied set is present here, so no feature may be reported.
TEST(PolicyBlocked, NoPolicyBlocksNothing) { EXPECT_TRUE(Policy().Blocked().empty()); }

}  // namespace
}  // namespace kv::policy
