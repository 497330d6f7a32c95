// Listener and target addresses of forwarded ports.
#include "transport/ssh/forward_address.h"

#include <gtest/gtest.h>

namespace kv::transport::ssh {
namespace {

// Checks the address functions with tables of input and expected text. The helper flattens a
// result to its joined address or its error message, so accepted and refused inputs share one
// table and one comparison. The split table gets the same effect by marking expected errors in its
// host column. After the listener and target tables, single cases look at the separate fields and,
// for listeners, at which error constant came back, which text alone would not show.
std::string textOf(const Result<HostPort>& r) { return r.ok() ? r->text : r.error().text(); }

TEST(ForwardAddress, SplitHostPort) {
  // Splitting judges shape alone, so an empty host and an empty port both pass here and are
  // refused by the two callers. The empty input has no "address ...:" prefix because there is
  // nothing to quote.
  const struct {
    std::string in, host, port;  // host "!" + text: the error
  } cases[] = {
      {"example.com:80", "example.com", "80"},
      {"[::1]:22", "::1", "22"},
      {"[]:80", "", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"", "!missing port in address", ""},
      {"localhost", "!address localhost: missing port in address", ""},
      {"[::1]", "!address [::1]: missing port in address", ""},
      {"[::1]x:80", "!address [::1]x:80: missing port in address", ""},
      {"::1:80", "!address ::1:80: too many colons in address", ""},
      {"[::1]:80:90", "!address [::1]:80:90: too many colons in address", ""},
      {"[::1:80", "!address [::1:80: missing ']' in address", ""},
      {"a[b:80", "!address a[b:80: unexpected '[' in address", ""},
      {"[a[b]:80", "!address [a[b]:80: unexpected '[' in address", ""},
      {"a]b:80", "!address a]b:80: unexpected ']' in address", ""},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.host.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.host.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

TEST(ForwardAddress, LoopbackAddress) {
  // The messages are spelled out instead of taken from the constants, so a changed wording fails
  // the test.
  const std::string notLoopback = "forwarding must listen on a loopback address";
  const std::string badPort = "invalid forwarding listener port";
  // The last two rows show split errors coming through with their own text. Port 0 is accepted for
  // a listener, and leading zeros vanish because the port is printed from its number.
  const struct {
    std::string bind, want;
  } cases[] = {
      {"LOCALHOST:8080", "127.0.0.1:8080"},
      {"LocalHost:0", "127.0.0.1:0"},
      {"127.0.0.1:22", "127.0.0.1:22"},
      {"127.254.3.4:65535", "127.254.3.4:65535"},
      {"127.0.0.1:00080", "127.0.0.1:80"},
      {"[::1]:0", "[::1]:0"},
      {"[0:0:0:0:0:0:0:1]:5", "[::1]:5"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80"},  // IPv4-mapped: listens as the IPv4 address
      {"[::ffff:7f00:2]:80", "127.0.0.2:80"},
      {"[::ffff:10.0.0.1]:80", notLoopback},
      {"[::127.0.0.1]:80", notLoopback},  // IPv4-compatible is not mapped
      {"0.0.0.0:8080", notLoopback},
      {"[::]:8080", notLoopback},
      {"192.168.1.1:80", notLoopback},
      {"example.com:80", notLoopback},
      {"localhost.:80", notLoopback},
      {"ip6-localhost:80", notLoopback},
      {"127.000.0.1:80", notLoopback},
      {"127.1:80", notLoopback},
      {"[fe80::1%lo]:80", notLoopback},
      {":8080", notLoopback},
      {"[]:8080", notLoopback},
      {"0.0.0.0:99999", notLoopback},  // the host is checked first
      {"127.0.0.1:65536", badPort},
      {"127.0.0.1:", badPort},
      {"127.0.0.1:-1", badPort},
      {"127.0.0.1:+80", badPort},
      {"127.0.0.1: 80", badPort},
      {"127.0.0.1:80 ", badPort},
      {"127.0.0.1:0x50", badPort},
      {"127.0.0.1:99999999999999999999", badPort},
      {"localhost", "address localhost: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(loopbackAddress(c.bind)), c.want) << c.bind;

  auto r = loopbackAddress("[::1]:4242");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, "::1");
  EXPECT_EQ(r->port, 4242);
  // Compares with the constant itself, which is how a caller can tell the two refusals apart
  // without reading text.
  EXPECT_TRUE(loopbackAddress("1.2.3.4:1").error().is(kNotLoopback));
  EXPECT_TRUE(loopbackAddress("127.0.0.1:x").error().is(kInvalidListenPort));
}

TEST(ForwardAddress, ValidateTarget) {
  const std::string badHost = "invalid forwarding target address";
  const std::string badPort = "invalid forwarding target port";
  // Some literals are cut after an escape because a hex escape swallows the hex digits that
  // follow: the 'c' of "cher" would join \xBC, and the 'b' of "b:80" would join \x9F. The row with
  // a zero byte passes its length, 6, since building from a plain C string would stop at that
  // byte. "host" and "::1:80" fail in the split but still give the one host error.
  const struct {
    std::string target, want;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"[::1]:22", "[::1]:22"},
      {"10.0.0.1:1", "10.0.0.1:1"},
      {"Host_Name-1:65535", "Host_Name-1:65535"},
      {"h:00022", "h:22"},
      {"b\xC3\xBC"
       "cher.example:80",
       "b\xC3\xBC"
       "cher.example:80"},
      {"a\x9F"
       "b:80",
       "a\x9F"
       "b:80"},  // a stray byte that is not UTF-8 is not a control character
      {"host:0", badPort},
      {"[::1]:0", badPort},
      {"host:65536", badPort},
      {"host:", badPort},
      {"host:-1", badPort},
      {"host:+1", badPort},
      {"host:1 ", badPort},
      {"host:99999999999999999999", badPort},
      {":80", badHost},
      {"[]:80", badHost},
      {"host", badHost},
      {"::1:80", badHost},
      {"a b:80", badHost},
      {"a\tb:80", badHost},
      {" host:80", badHost},
      {"a\nb:80", badHost},
      {"a\xC2\xA0"
       "b:80",
       badHost},  // U+00A0
      {"a\xC2\x85"
       "b:80",
       badHost},  // U+0085
      {"a\xE2\x80\xA8"
       "b:80",
       badHost},  // U+2028
      {"a\xE2\x80\x8A"
       "b:80",
       badHost},  // U+200A
      {"a\xE3\x80\x80"
       "b:80",
       badHost},  // U+3000
      {std::string("a\0b:80", 6), badHost},
      {"a\x1F"
       "b:80",
       badHost},
      {"a\x7F"
       "b:80",
       badHost},
      {"a\xC2\x9F"
       "b:80",
       badHost},           // U+009F
      {"a b:0", badHost},  // the host is checked first
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(validateTarget(c.target)), c.want) << c.target;

  // A zone suffix stays in a target host, though the listener table refuses one. The host comes
  // back without brackets, and the text regains them because the host has colons.
  auto r = validateTarget("[fe80::1%eth0]:8022");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, "fe80::1%eth0");
  EXPECT_EQ(r->port, 8022);
  EXPECT_EQ(r->text, "[fe80::1%eth0]:8022");
}

}  // namespace
}  // namespace kv::transport::ssh
