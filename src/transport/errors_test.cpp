#include "transport/errors.h"

#include <gtest/gtest.h>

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

TEST(SharedErrors, Texts) {
  EXPECT_EQ(kNoSFTPChannel.text(), "this session has no SFTP channel");
  EXPECT_EQ(kEOF.text(), "EOF");
  EXPECT_EQ(kNetClosed.text(), "use of closed network connection");
  EXPECT_EQ(kClosedPipe.text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace kv::transport
