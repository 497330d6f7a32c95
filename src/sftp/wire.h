// Internal: the SFTP v3 wire format. Packet builds requests; Reader is a bounded reader whose
// failure sticks (read every field, check ok() once); FrameReader splits the byte stream into
// length-checked packets; the *Of functions decode one reply each. Nothing here allocates from a
// length it has not checked against the bytes actually present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/types.h"
#include "util/io.h"
#include "util/result.h"

namespace kv::sftp::wire {

enum Type : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

inline constexpr std::uint32_t kVersion3 = 3;

// An allocator that leaves new elements uninitialised: packet buffers are sized first and then
// filled, so zeroing them would only cost a pass over every byte.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Packet bytes (resize() does not zero what it adds).
using Bytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// The longest packet accepted from a server: a 256 KiB READ answer plus headers. Reads are never
// asked for more than kMaxReadChunk, so a well-behaved server stays below it.
inline constexpr std::size_t kMaxReplyLength = 256 * 1024 + 1024;
inline constexpr std::uint32_t kMaxReadChunk = 256 * 1024;

// Servers keep handles to this length.
inline constexpr std::size_t kMaxHandleLength = 256;

// Bytes of a WRITE packet's length field value besides the handle and the data.
inline constexpr std::size_t kWriteOverhead = 1 + 4 + 4 + 8 + 4;

// A request under construction: length, type and (unless told otherwise) a request id slot.
class Packet {
 public:
  explicit Packet(std::uint8_t type, bool withId = true) : Packet(type, Bytes(), withId) {}
  // Builds into `reuse` (its old contents are dropped, its capacity kept).
  Packet(std::uint8_t type, Bytes&& reuse, bool withId = true);

  Packet& u8(std::uint8_t v);
  Packet& u32(std::uint32_t v);
  Packet& u64(std::uint64_t v);
  Packet& str(std::string_view s);
  Packet& attrs(const Attrs& a);

  void setId(std::uint32_t id);
  // The value of the length field once finished.
  std::size_t length() const { return buf_.size() - 4; }
  // The bytes so far, for filling data in place (the length field is written by finish()).
  Bytes& buffer() { return buf_; }
  Bytes finish() &&;

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  // A length-prefixed string, viewed in place; empty once failed.
  std::span<const std::uint8_t> bytes();
  std::string str();

  bool ok() const { return ok_; }
  std::size_t remaining() const { return n_; }
  void fail() {
    ok_ = false;
    n_ = 0;
  }

 private:
  bool take(std::size_t n);
  const std::uint8_t* p_;
  std::size_t n_;
  bool ok_ = true;
};

// Reads attributes; unknown flag bits fail the reader (their fields cannot be skipped).
Attrs readAttrs(Reader& r);

struct Version {
  std::uint32_t version = 0;
  std::map<std::string, std::string> extensions;
};
// `body` is a packet without its length field (type first).
Result<Version> parseVersion(std::span<const std::uint8_t> body);

// One reply packet: the bytes after the length field (type, id, payload).
struct Reply {
  Bytes bytes;
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::span<const std::uint8_t> payload() const { return std::span(bytes).subspan(5); }
};
Result<Reply> parseReply(Bytes body);

// The error for a status code and the server's message.
Error statusError(std::uint32_t code, std::string_view message);

// What each request kind expects back. A STATUS other than OK becomes its error; any other
// unexpected reply is a protocol error.
Status statusOf(const Reply& r);
Result<std::string> handleOf(const Reply& r);
// The data, viewed inside `r`. End of file gives kEOF.
Result<std::span<const std::uint8_t>> dataOf(const Reply& r);
// End of a directory gives kEOF.
Result<std::vector<Name>> namesOf(const Reply& r);
Result<Attrs> attrsOf(const Reply& r);
Result<Limits> limitsOf(const Reply& r);

// Splits a stream into packets of at most `maxLength` bytes (the length field's value). The end
// of the stream between packets gives kv::kEOF, inside one kv::kUnexpectedEOF.
class FrameReader {
 public:
  FrameReader(ByteReader& in, std::size_t maxLength);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next packet without its length field, in `into` (its old contents dropped, its capacity
  // reused).
  Result<Bytes> next(Bytes into = {});

 private:
  Status fill(std::size_t want);
  ByteReader& in_;
  const std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace kv::sftp::wire
