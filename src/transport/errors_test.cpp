#include "transport/errors.h"

#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "util/context.h"

namespace kv::transport {
namespace {

TEST(IsInterruptedSSH, RecognisesCutConnectionsThroughWrapping) {
  const struct {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"end of stream", kEOF, true},
      {"unexpected end of stream", kUnexpectedEOF, true},
      {"closed socket", kNetClosed, true},
      {"exit status missing", kExitMissing, true},
      {"network operation", Error::withIdentity(kNetworkOp, "read tcp 127.0.0.1:22: connection reset by peer"), true},
      {"name resolution", Error::withIdentity(kNameResolution, "lookup nowhere.invalid: no such host"), true},
      {"wrapped twice", Error::wrap("ssh: handshake failed", Error::wrap("hop 2", kEOF)), true},
      {"plain error", Error("ssh: unable to authenticate"), false},
      {"same text, other identity", Error("EOF"), false},
      {"closed pipe", kClosedPipe, false},
      {"no SFTP", kNoSFTPChannel, false},
      {"cancelled", kCanceled, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInterruptedSSH(c.err), c.want) << c.name;
  EXPECT_FALSE(IsInterruptedSSH(okStatus()));
  EXPECT_TRUE(IsInterruptedSSH(Status(kEOF)));
}

TEST(FromPlatformTcp, KeepsTheTextUnderTheTransportsIdentity) {
  const Error refused = Error::wrap("dial tcp 127.0.0.1:1",
                                    Error::withIdentity(platform::tcperr::network(), "connect: connection refused"));
  const struct {
    const char* name;
    Error in;
    const Error* identity;  // nullptr: none of the transport's
  } cases[] = {
      {"closed", platform::tcperr::closed(), &kNetClosed},
      {"refused dial", refused, &kNetworkOp},
      {"look-up", Error::withIdentity(platform::tcperr::lookup(), "dial tcp: lookup nowhere.invalid: no such host"),
       &kNameResolution},
      {"other", Error("dial tcp x:70000: invalid port"), nullptr},
      {"cancelled", kCanceled, nullptr},
  };
  for (const auto& c : cases) {
    const Error out = fromPlatformTcp(c.in);
    EXPECT_EQ(out.text(), c.in.text()) << c.name;
    for (const Error* id : {&kNetClosed, &kNetworkOp, &kNameResolution}) {
      EXPECT_EQ(out.is(*id), id == c.identity) << c.name << ": " << id->text();
    }
  }
  EXPECT_TRUE(fromPlatformTcp(kCanceled).is(kCanceled));
}

TEST(SharedErrors, Texts) {
  EXPECT_EQ(kNoSFTPChannel.text(), "this session has no SFTP channel");
  EXPECT_EQ(kEOF.text(), "EOF");
  EXPECT_EQ(kNetClosed.text(), "use of closed network connection");
  EXPECT_EQ(kClosedPipe.text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace kv::transport
