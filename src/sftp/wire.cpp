// Encoding of requests and bounded decoding of replies.
#include "sftp/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kv::sftp::wire {

namespace {

// Builds request packets field by field and turns server replies into values or errors. A Packet
// reserves its length field, appends big-endian fields and gets its length in finish(). On the way
// back FrameReader::next() cuts one packet from the stream, parseReply() takes its type and id,
// and the decoder for the expected type reads the payload through a Reader. The decoders share
// unexpected() for a reply of another type and malformed() for one that breaks off; bytes left
// after the last field are ignored.
constexpr std::uint32_t kKnownAttrFlags =
    Attrs::kSize | Attrs::kUidGid | Attrs::kPermissions | Attrs::kAcModTime | Attrs::kExtended;
constexpr std::uint32_t kStatusOK = 0;

// Smallest encodings, used to refuse counts that the remaining bytes cannot hold.
constexpr std::size_t kMinNameBytes = 4 + 4 + 4;  // two empty strings and the attribute flags
constexpr std::size_t kMinPairBytes = 4 + 4;

// Writes the low `bytes` bytes of v from the back, so the most significant comes first: 0x0102 in
// four bytes gives 00 00 01 02. The room must already exist.
void putBE(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

Error malformed(std::string_view what) {
  return Error::withIdentity(kProtocolError, fmt::format("sftp: malformed {} reply", what));
}

// Names the reply types the decoders handle; other numbers give nullptr. A type that a decoder
// passes as `want` must be listed here, because unexpected() puts that name into its text as it
// is.
const char* typeName(std::uint8_t t) {
  switch (t) {
    case kStatus: return "STATUS";
    case kHandle: return "HANDLE";
    case kData: return "DATA";
    case kName: return "NAME";
    case kAttrs: return "ATTRS";
    case kExtendedReply: return "EXTENDED_REPLY";
    default: return nullptr;
  }
}

// The error for a reply of the wrong type, or a STATUS in place of the wanted reply.
Error unexpected(const Reply& r, std::uint8_t want) {
  if (r.type == kStatus) {
    Reader in(r.payload());
    const std::uint32_t code = in.u32();
    if (!in.ok()) return malformed("STATUS");
    if (code == kStatusOK) {
      return Error::withIdentity(kProtocolError, fmt::format("sftp: OK status instead of {}", typeName(want)));
    }
    std::string message = in.str();  // absent on some old servers: the code alone is enough
    return statusError(code, in.ok() ? message : std::string());
  }
  const char* got = typeName(r.type);
  return Error::withIdentity(kProtocolError,
                             got != nullptr ? fmt::format("sftp: unexpected {} reply", got)
                                            : fmt::format("sftp: unexpected reply type {}", r.type));
}

}  // namespace

// Layout: bytes 0-3 length, 4 type, 5-8 id, then the fields. The length bytes have no defined
// value until finish(), and the id is 0 until setId().
Packet::Packet(std::uint8_t type, Bytes&& reuse, bool withId) : buf_(std::move(reuse)) {
  buf_.clear();
  buf_.reserve(64);
  buf_.resize(4);
  buf_.push_back(type);
  if (withId) u32(0);
}

Packet& Packet::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Packet& Packet::u32(std::uint32_t v) {
  // An index is kept rather than a pointer, because resize() may move the buffer.
  const std::size_t at = buf_.size();
  buf_.resize(at + 4);
  putBE(buf_.data() + at, v, 4);
  return *this;
}

Packet& Packet::u64(std::uint64_t v) {
  const std::size_t at = buf_.size();
  buf_.resize(at + 8);
  putBE(buf_.data() + at, v, 8);
  return *this;
}

// The prefix has 32 bits, so s must be shorter than 4 GiB. It must not view this packet's own
// buffer, which may move when the prefix is added.
Packet& Packet::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

Packet& Packet::attrs(const Attrs& a) {
  std::uint32_t flags = a.flags & kKnownAttrFlags;
  // Without pairs the extended flag is dropped, and pairs without the flag are not sent, so the
  // flags word matches the fields that follow. Their order must stay the same as in readAttrs().
  if (a.extended.empty()) flags &= ~Attrs::kExtended;
  u32(flags);
  if (flags & Attrs::kSize) u64(a.size);
  if (flags & Attrs::kUidGid) u32(a.uid).u32(a.gid);
  if (flags & Attrs::kPermissions) u32(a.permissions);
  if (flags & Attrs::kAcModTime) u32(a.atime).u32(a.mtime);
  if (flags & Attrs::kExtended) {
    u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) str(type).str(data);
  }
  return *this;
}

// Offset 5 lies past the length and the type. The packet must have been built with an id slot, or
// this overwrites its first fields.
void Packet::setId(std::uint32_t id) { putBE(buf_.data() + 5, id, 4); }

Bytes Packet::finish() && {
  // The length does not count itself: 13 bytes in the buffer are announced as 9.
  putBE(buf_.data(), buf_.size() - 4, 4);
  return std::move(buf_);
}

// Each read asks here before it touches p_. Comparing n with the bytes left cannot overflow, and
// once ok_ is false even a read of zero bytes is refused, which covers bytes() when its own length
// prefix was missing.
bool Reader::take(std::size_t n) {
  if (!ok_ || n > n_) {
    fail();
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!take(1)) return 0;
  const std::uint8_t v = *p_;
  p_ += 1;
  n_ -= 1;
  return v;
}

std::uint32_t Reader::u32() {
  if (!take(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p_[i];
  p_ += 4;
  n_ -= 4;
  return v;
}

std::uint64_t Reader::u64() {
  if (!take(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p_[i];
  p_ += 8;
  n_ -= 8;
  return v;
}

std::span<const std::uint8_t> Reader::bytes() {
  const std::uint32_t len = u32();
  if (!take(len)) return {};
  std::span<const std::uint8_t> s(p_, len);
  p_ += len;
  n_ -= len;
  return s;
}

std::string Reader::str() {
  auto b = bytes();
  return std::string(b.begin(), b.end());
}

Attrs readAttrs(Reader& r) {
  Attrs a;
  a.flags = r.u32();
  if ((a.flags & ~kKnownAttrFlags) != 0) {
    r.fail();
    return {};
  }
  if (a.has(Attrs::kSize)) a.size = r.u64();
  if (a.has(Attrs::kUidGid)) {
    a.uid = r.u32();
    a.gid = r.u32();
  }
  if (a.has(Attrs::kPermissions)) a.permissions = r.u32();
  if (a.has(Attrs::kAcModTime)) {
    a.atime = r.u32();
    a.mtime = r.u32();
  }
  if (a.has(Attrs::kExtended)) {
    const std::uint32_t count = r.u32();
    // Bounds the reserve below. A pair takes at least 8 bytes, so with 20 left a count of 2 passes
    // and 3 is refused.
    if (count > r.remaining() / kMinPairBytes) {
      r.fail();
      return {};
    }
    a.extended.reserve(count);
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
      std::string type = r.str();
      std::string data = r.str();
      a.extended.emplace_back(std::move(type), std::move(data));
    }
  }
  // A half-read record is not handed out; callers tell it from an empty one by r.ok().
  if (!r.ok()) return {};
  return a;
}

Result<Version> parseVersion(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (r.u8() != kVersion) return Error::withIdentity(kProtocolError, "sftp: server did not answer with VERSION");
  Version v;
  // VERSION has no request id, so the number follows the type directly. It is returned as
  // received, without a comparison here.
  v.version = r.u32();
  // Each round consumes at least 8 bytes or fails the reader, which sets remaining() to 0, so the
  // loop ends.
  while (r.ok() && r.remaining() > 0) {
    std::string name = r.str();
    std::string data = r.str();
    if (r.ok()) v.extensions.emplace(std::move(name), std::move(data));  // the first of duplicates wins
  }
  if (!r.ok()) return malformed("VERSION");
  return v;
}

Result<Reply> parseReply(Bytes body) {
  Reader r(body);
  Reply rep;
  rep.type = r.u8();
  rep.id = r.u32();
  // Reply::payload() skips five bytes and relies on this check. `r` views body, so it must not be
  // read from after the move below.
  if (!r.ok()) return Error::withIdentity(kProtocolError, "sftp: reply too short");
  rep.bytes = std::move(body);
  return rep;
}

Status statusOf(const Reply& r) {
  if (r.type != kStatus) return unexpected(r, kStatus);
  Reader in(r.payload());
  const std::uint32_t code = in.u32();
  if (!in.ok()) return malformed("STATUS");
  if (code == kStatusOK) return {};
  std::string message = in.str();  // absent on some old servers
  return statusError(code, in.ok() ? message : std::string());
}

Result<std::string> handleOf(const Reply& r) {
  if (r.type != kHandle) return unexpected(r, kHandle);
  Reader in(r.payload());
  std::string h = in.str();
  if (!in.ok() || h.size() > kMaxHandleLength) return malformed("HANDLE");
  return h;
}

Result<std::span<const std::uint8_t>> dataOf(const Reply& r) {
  if (r.type != kData) return unexpected(r, kData);
  Reader in(r.payload());
  // The span points into r.bytes, so the reply has to stay alive and unchanged until the data is
  // consumed.
  auto d = in.bytes();
  if (!in.ok()) return malformed("DATA");
  return d;
}

Result<std::vector<Name>> namesOf(const Reply& r) {
  if (r.type != kName) return unexpected(r, kName);
  Reader in(r.payload());
  const std::uint32_t count = in.u32();
  // A count of 1000000 with 20 bytes left is refused, since 20 / 12 allows one entry. The test
  // assumes empty strings, so longer entries can still run out inside the loop.
  if (!in.ok() || count > in.remaining() / kMinNameBytes) return malformed("NAME");
  std::vector<Name> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Name n;
    n.filename = in.str();
    n.longname = in.str();
    n.attrs = readAttrs(in);
    if (!in.ok()) return malformed("NAME");
    names.push_back(std::move(n));
  }
  return names;
}

Result<Attrs> attrsOf(const Reply& r) {
  if (r.type != kAttrs) return unexpected(r, kAttrs);
  Reader in(r.payload());
  Attrs a = readAttrs(in);
  if (!in.ok()) return malformed("ATTRS");
  return a;
}

Result<Limits> limitsOf(const Reply& r) {
  if (r.type != kExtendedReply) return unexpected(r, kExtendedReply);
  Reader in(r.payload());
  Limits l;
  l.maxPacket = in.u64();
  l.maxRead = in.u64();
  l.maxWrite = in.u64();
  l.maxOpenHandles = in.u64();
  if (!in.ok()) return malformed("limits");
  return l;
}

FrameReader::FrameReader(ByteReader& in, std::size_t maxLength) : in_(in), max_(maxLength), buf_(64 * 1024) {}

// Makes at least `want` bytes available after start_, reading as much as the buffer takes.
Status FrameReader::fill(std::size_t want) {
  if (end_ - start_ >= want) return {};
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // start_ is 0 here, so end_ counts the bytes available. `want` must fit in buf_, or the read
  // would run out of room to offer.
  while (end_ < want) {
    auto n = in_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return n.error();
    // With nothing buffered the stream ended between packets. The kv:: prefix matters: a bare kEOF
    // here names the status-code identity of kv::sftp.
    if (*n == 0) return end_ == 0 ? kv::kEOF : kv::kUnexpectedEOF;
    end_ += *n;
  }
  return {};
}

Result<Bytes> FrameReader::next(Bytes into) {
  KV_TRY(fill(4));
  const std::uint8_t* h = buf_.data() + start_;
  // Widening before the shift keeps a first byte of 0x80 or more from overflowing int.
  const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  if (len == 0) return Error::withIdentity(kProtocolError, "sftp: server sent an empty packet");
  if (len > max_) {
    return Error::withIdentity(kProtocolError,
                               fmt::format("sftp: server sent a packet of {} bytes (limit {})", len, max_));
  }
  start_ += 4;
  // A recycled buffer: its room is reused, and what it held is replaced.
  Bytes body = std::move(into);
  // Takes the whole packet if it is buffered, leaving what follows for the next call, or else all
  // there is. With len = 200000 and 65532 bytes behind the header, 134468 are still to be read.
  const std::size_t have = std::min(len, end_ - start_);
  body.assign(buf_.data() + start_, buf_.data() + start_ + have);
  start_ += have;
  if (start_ == end_) start_ = end_ = 0;
  if (have < len) {
    // The rest goes straight into the packet (large DATA replies are copied only once), its room
    // made as the bytes arrive rather than from the length field alone.
    auto st = readGrowing(in_, body, len - have);
    // The length field has been consumed, so an end of the stream here falls inside a packet.
    if (!st) return st.error().is(kv::kEOF) ? kv::kUnexpectedEOF : st.error();
  }
  return body;
}

}  // namespace kv::sftp::wire
