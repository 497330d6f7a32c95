// The wire layer alone: attribute encoding both ways, the sticky bounded reader, decoders on
// malformed replies, and framing over streams that deliver bytes in odd pieces.
#include "sftp/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kv::sftp::wire {
namespace {

// Drives the wire layer with packets built in memory, without a server. reply() wraps a hand-made
// payload in a Packet and parses it, and the decoders under test get the result; be32() writes the
// numbers and length prefixes inside such payloads. The framing test joins several packets into
// one stream and reads it back through a ByteReader that caps each read and remembers the largest
// request.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A reply from its type, id and payload bytes.
Reply reply(std::uint8_t type, std::string_view payload) {
  // The payload goes in raw behind the header, so it may break off or carry a false length of its
  // own. The outer length is correct and is stripped before parsing, as FrameReader::next() does.
  Packet p(type);
  p.setId(9);
  p.buffer().insert(p.buffer().end(), payload.begin(), payload.end());
  auto bytes = std::move(p).finish();
  auto r = parseReply(Bytes(bytes.begin() + 4, bytes.end()));
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Most significant byte first, zero bytes included: be32(257) is 00 00 01 01.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(WireTest, AttrsSurviveEncodingAndDecoding) {
  Attrs a;
  a.setSize(0x123456789abcULL).setOwner(1000, 2000).setPermissions(0100644).setTimes(111, 222);
  // No setter covers the pairs, so their flag is set by hand; without it Packet::attrs() leaves
  // them out. The value with a zero byte checks that strings go by length, not by a terminator.
  a.flags |= Attrs::kExtended;
  a.extended = {{"a@x", "1"}, {"b@x", std::string("\0\1", 2)}};
  Packet p(kAttrs);
  p.attrs(a);
  auto bytes = std::move(p).finish();
  // Skips 4 bytes of length, 1 of type and 4 of id.
  Reader r{std::span<const std::uint8_t>(bytes).subspan(9)};
  Attrs b = readAttrs(r);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(b.flags, a.flags);
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.uid, 1000u);
  EXPECT_EQ(b.gid, 2000u);
  EXPECT_EQ(b.permissions, 0100644u);
  EXPECT_EQ(b.atime, 111u);
  EXPECT_EQ(b.mtime, 222u);
  EXPECT_EQ(b.extended, a.extended);
  EXPECT_TRUE(b.isRegular());

  // Only flagged fields are sent: an empty record is the flags word alone.
  Packet empty(kAttrs);
  empty.attrs(Attrs());
  EXPECT_EQ(empty.length(), 1u + 4 + 4);
}

TEST(WireTest, ReaderFailureSticks) {
  const auto data = bytesOf(be32(5) + "abc");
  Reader r(data);
  EXPECT_TRUE(r.bytes().empty());  // claims 5 bytes, has 3
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u32(), 0u);
  // "abc" was still unread when bytes() failed, yet not one byte of it can be had now, because
  // fail() set the remaining count to 0.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(WireTest, DecodersRefuseMalformedReplies) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    // The decoders return different Result types. Each lambda below reduces one to its error, or
    // to nullopt on success, so that one table can hold them.
    std::function<std::optional<Error>(const Reply&)> decode;
    std::string error;
  };
  const auto names = [](const Reply& r) -> std::optional<Error> {
    auto n = namesOf(r);
    return n.ok() ? std::nullopt : std::optional(n.error());
  };
  const auto attrs = [](const Reply& r) -> std::optional<Error> {
    auto a = attrsOf(r);
    return a.ok() ? std::nullopt : std::optional(a.error());
  };
  const auto data = [](const Reply& r) -> std::optional<Error> {
    auto d = dataOf(r);
    return d.ok() ? std::nullopt : std::optional(d.error());
  };
  const auto limits = [](const Reply& r) -> std::optional<Error> {
    auto l = limitsOf(r);
    return l.ok() ? std::nullopt : std::optional(l.error());
  };
  const auto handle = [](const Reply& r) -> std::optional<Error> {
    auto h = handleOf(r);
    return h.ok() ? std::nullopt : std::optional(h.error());
  };
  // A million names need at least 12 bytes each, and 20 are there. Limits are four 8-byte values,
  // 32 bytes against the 31 given. A handle may have 256 bytes, not 257. A status with the code
  // alone takes its text from the identity; the last be32(0) of the longer status is an empty
  // string that the decoder does not read.
  const std::vector<Case> cases = {
      {"name count beyond the bytes", kName, be32(1000000) + std::string(20, '\0'), names, "sftp: malformed NAME reply"},
      {"name cut short", kName, be32(1) + be32(1) + "a", names, "sftp: malformed NAME reply"},
      {"unknown attribute flag", kAttrs, be32(0x10), attrs, "sftp: malformed ATTRS reply"},
      {"extended count beyond the bytes", kAttrs, be32(Attrs::kExtended) + be32(0xffffffff), attrs,
       "sftp: malformed ATTRS reply"},
      {"size cut short", kAttrs, be32(Attrs::kSize) + "1234", attrs, "sftp: malformed ATTRS reply"},
      {"data length beyond the bytes", kData, be32(100) + "x", data, "sftp: malformed DATA reply"},
      {"limits cut short", kExtendedReply, std::string(31, '\0'), limits, "sftp: malformed limits reply"},
      {"handle cut short", kHandle, be32(4) + "ab", handle, "sftp: malformed HANDLE reply"},
      {"handle too long", kHandle, be32(257) + std::string(257, 'h'), handle, "sftp: malformed HANDLE reply"},
      {"status without code", kStatus, "", handle, "sftp: malformed STATUS reply"},
      {"status for data", kStatus, be32(3) + be32(17) + "Permission denied" + be32(0), data, "Permission denied"},
      {"status of an old server, code only", kStatus, be32(2), names, "does not exist"},
      {"attrs for data", kAttrs, be32(0), data, "sftp: unexpected ATTRS reply"},
      {"unknown type", 150, "", attrs, "sftp: unexpected reply type 150"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = tc.decode(reply(tc.type, tc.payload));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), tc.error);
  }
  // The identity comes from the code and the text from the server, so a caller can test is(kEOF)
  // whatever the wording.
  auto eof = dataOf(reply(kStatus, be32(1) + be32(11) + "End of file" + be32(0)));
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().is(kEOF));
  EXPECT_EQ(eof.error().text(), "End of file");
}

TEST(WireTest, StatusCodesKeepIdentityAndText) {
  struct Case {
    std::uint32_t code;
    const Error* identity;
  };
  const std::vector<Case> cases = {{1, &kEOF},         {2, &kNoSuchFile},    {3, &kPermissionDenied},
                                   {4, &kFailure},     {5, &kBadMessage},    {6, &kNoConnection},
                                   {7, &kConnectionLost}, {8, &kOpUnsupported}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    Error e = statusError(tc.code, "server words");
    EXPECT_TRUE(e.is(*tc.identity));
    EXPECT_EQ(e.text(), "server words");
    EXPECT_EQ(statusError(tc.code, "").text(), tc.identity->text());
  }
  EXPECT_TRUE(statusOf(reply(kStatus, be32(0))).ok());
}

// Hands out its bytes in pieces of a fixed size.
class Trickle final : public ByteReader {
 public:
  Trickle(std::vector<std::uint8_t> b, std::size_t step) : b_(std::move(b)), step_(step) {}
  // Records the room offered before cutting it down. Once b_ is used up the least of the three is
  // 0, which tells the caller that the stream has ended.
  Result<std::size_t> read(void* buf, std::size_t n) override {
    largestAsk = std::max(largestAsk, n);
    n = std::min({n, step_, b_.size() - pos_});
    std::memcpy(buf, b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t largestAsk = 0;  // the most room any read offered

 private:
  std::vector<std::uint8_t> b_;
  std::size_t step_, pos_ = 0;
};

// Each packet is read into the buffer of the one before (as buffers go round in transfers): a
// large buffer reused for a small packet holds that packet alone, nothing of the earlier one.
TEST(WireTest, FramesSplitAcrossReads) {
  std::vector<std::uint8_t> stream;
  // Values of the length field. 5 is type and id without a payload; 200000 and 70000 exceed the 64
  // KiB buffer of FrameReader, so their last parts are read straight into the packet.
  std::vector<std::size_t> sizes = {5, 200000, 9, 70000, 5};
  Bytes spare;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Packet p(kData, std::move(spare));
    p.setId(static_cast<std::uint32_t>(i));
    // The 4 is the length field. Packet i has a payload of bytes with the value i, which lets the
    // reading side tell the packets apart.
    p.buffer().resize(4 + sizes[i], static_cast<std::uint8_t>(i));
    auto b = std::move(p).finish();
    stream.insert(stream.end(), b.begin(), b.end());
    spare = std::move(b);
  }
  // Steps of one byte split even the length field, 65536 is the whole buffer of FrameReader, and
  // the last step sets no limit of its own.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(step);
    Trickle t(stream, step);
    FrameReader f(t, kMaxReplyLength);
    Bytes reused;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto body = f.next(std::move(reused));
      ASSERT_TRUE(body.ok()) << body.error().text();
      ASSERT_EQ(body->size(), sizes[i]);
      auto r = parseReply(std::move(*body));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->id, i);
      // A byte left from the packet read before would have another value and lower the count. The
      // 5 bytes of type and id are left out on both sides.
      EXPECT_EQ(std::count(r->bytes.begin() + 5, r->bytes.end(), static_cast<std::uint8_t>(i)),
                static_cast<std::ptrdiff_t>(sizes[i] - 5));
      reused = std::move(r->bytes);
    }
    auto end = f.next();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().is(kv::kEOF));
  }
  // The stream ends inside a packet.
  Trickle cut(std::vector<std::uint8_t>(stream.begin(), stream.begin() + 100), 30);
  // The first packet takes 4 + 5 = 9 of the 100 bytes; the other 91 begin one that needs 200004.
  FrameReader f(cut, kMaxReplyLength);
  ASSERT_TRUE(f.next().ok());
  auto partial = f.next();
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().is(kv::kUnexpectedEOF));

  // A length field at the limit followed by a few bytes and the end: the packet's room grew only
  // by a first step, not to the announced length.
  std::vector<std::uint8_t> lie = {0, 0, 0, 0, kData, 0, 0, 0, 1};
  const auto announced = static_cast<std::uint32_t>(kMaxReplyLength);
  // 263168 is 0x00040400, stored as 00 04 04 00. It equals the limit, so next() does not refuse
  // the length itself and goes on to find only five bytes behind it.
  for (int i = 0; i < 4; ++i) lie[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
  Trickle liar(lie, lie.size());
  FrameReader g(liar, kMaxReplyLength);
  auto cutShort = g.next();
  ASSERT_FALSE(cutShort.ok());
  EXPECT_TRUE(cutShort.error().is(kv::kUnexpectedEOF));
  // A read with room for all of the 263163 missing bytes would mean that memory had been sized
  // from the length field alone.
  EXPECT_LE(liar.largestAsk, std::size_t{64 * 1024});
}

}  // namespace
}  // namespace kv::sftp::wire
