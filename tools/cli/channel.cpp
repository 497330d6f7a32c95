// Outgoing queue, incoming frame cutting, and the small helpers on control messages.
#include "cli/channel.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cli/sys/sys.h"

namespace kv::cli {
namespace {

// Builds frames for the core in one string and cuts the core's frames out of another. request(),
// respond(), input(), send() and forward() put frames in out_; they leave when flush() runs, which
// stops once the pipe is full. On the way in, receive() appends the result of one read to in_ and
// next() parses from inPos_, so a caller follows each receive() with next() until it yields no
// frame. A frame is a big-endian 32-bit length, which counts the kind byte and the payload, then
// the kind byte, then the payload.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kReadChunk = 256 * 1024;

// Lets ipc::read() parse bytes that are already in memory and counts how many it took. At the end
// of the data read() returns 0, not an error, so a partial frame shows up as an early end. The
// view is not a copy: the bytes must stay in place while the reader is used.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

Error sysError(const char* what) { return Error(std::string(what) + ": " + sys::errorText()); }

json::Message envelope(const std::string& id, std::string_view op) {
  json::Message m;
  m["version"] = 1;
  m["id"] = id;
  m["op"] = std::string(op);
  return m;
}

}  // namespace

const json::Node* Message::get(std::string_view key) const {
  const json::Node* found = nullptr;
  // The loop has no break on purpose: a later member of the same name replaces the earlier find.
  for (const auto& [k, v] : node.members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string Message::str(std::string_view key) const {
  const auto* n = get(key);
  return n != nullptr && n->type == json::Node::Type::kString ? n->string : "";
}

bool Message::flag(std::string_view key) const {
  const auto* n = get(key);
  return n != nullptr && n->type == json::Node::Type::kBool && n->boolean;
}

std::optional<int64_t> Message::integer(std::string_view key) const {
  const auto* n = get(key);
  if (n == nullptr || n->type != json::Node::Type::kNumber) return std::nullopt;
  int64_t v = 0;
  const char* end = n->string.data() + n->string.size();
  auto [p, ec] = std::from_chars(n->string.data(), end, v);
  // The whole literal has to be consumed: "12" gives 12, while "1.5" and "1e3" stop early at the
  // '.' or the 'e' and give nullopt, as does a number too large for int64_t.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

Result<Message> parseMessage(std::string_view payload) {
  auto node = json::parse(payload);
  if (!node.ok() || node->type != json::Node::Type::kObject) return Error("mensagem de controle inválida");
  return Message{std::move(*node)};
}

json::Value nodeValue(const json::Node& n) {
  switch (n.type) {
    case json::Node::Type::kNull:
      return nullptr;
    case json::Node::Type::kBool:
      return n.boolean;
    case json::Node::Type::kNumber:
      return json::Raw{n.string};
    case json::Node::Type::kString:
      return n.string;
    case json::Node::Type::kArray: {
      json::Array a;
      for (const auto& item : n.items) a.push_back(nodeValue(item));
      return a;
    }
    case json::Node::Type::kObject: {
      json::Object o;
      // emplace_back keeps repeated member names as they came, where a json::Message, which is
      // keyed by name, would keep one of them.
      for (const auto& [k, v] : n.members) o.emplace_back(k, nodeValue(v));
      return o;
    }
  }
  return nullptr;
}

std::string newSessionID() {
  unsigned char b[16];
  if (!sys::randomBytes(b, sizeof b)) {
    // Without a random source no safe session id can be made.
    std::fputs("kestrelvane: fonte aleatória indisponível\n", stderr);
    std::abort();
  }
  // Version 4 sets the high half of byte 6 to 4 and the top two bits of byte 8 to 10, so 0xff
  // becomes 0x4f and 0xbf. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Appending takes every byte, so the Writer sees no short write; waiting for room in the pipe is
// left to flush().
Result<std::size_t> Channel::Sink::write(const void* buf, std::size_t n) {
  out_.append(static_cast<const char*>(buf), n);
  return n;
}

Result<std::size_t> Channel::Sink::writev(const ConstBuffer* bufs, std::size_t n) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out_.append(static_cast<const char*>(bufs[i].data), bufs[i].size);
    total += bufs[i].size;
  }
  return total;
}

Channel::Channel(Handle toCore, Handle fromCore) : toCore_(toCore), fromCore_(fromCore) { out_.reserve(64 * 1024); }

// Zeroes the capacity and not just the size, because flush() shortens the string with erase(),
// which leaves old bytes behind past the new end.
Channel::~Channel() { secureZero(out_.data(), out_.capacity()); }

std::string Channel::nextID() { return std::to_string(++lastID_); }

Result<std::string> Channel::request(std::string_view op, json::Message members) {
  std::string id = nextID();
  json::Message m = std::move(members);
  // The envelope goes in last, so a "version", "id" or "op" among the caller's members is replaced
  // and the id returned is the one sent.
  for (auto& [k, v] : envelope(id, op)) m[k] = std::move(v);
  auto st = writer_.json(json::Value(std::move(m)));
  if (!st.ok()) {
    if (st.error().is(ipc::kResponseTooLarge)) return Error("solicitação acima do limite de 4 MiB");
    return st.error();
  }
  return id;
}

Result<std::string> Channel::respond(std::string_view session, std::string_view challengeID, const Secret* answer) {
  std::string id = nextID();
  json::Message m = envelope(id, "auth.respond");
  if (!session.empty()) m["session"] = std::string(session);
  m["challengeID"] = std::string(challengeID);
  if (answer != nullptr) {
    m["answer"] = std::string(answer->view());
  } else {
    m["cancelled"] = true;
  }
  // Framed here rather than by the Writer so that every copy of the answer can be zeroed.
  std::string frame(kHeader, '\0');
  // Room for the worst escaping up front: a growing buffer would leave copies behind.
  frame.reserve(1024 + 6 * (session.size() + challengeID.size() + (answer != nullptr ? answer->size() : 0)));
  const json::Value value(std::move(m));  // moves the tree: the answer is not copied
  auto st = json::encodeTo(frame, value);
  // The encoded answer is in frame by now, so the tree's own string is zeroed, before st is looked
  // at and thus after a failed encoding too. The value is const, but its shared_ptr still leads to
  // a mutable Message.
  auto& sent = *std::get<std::shared_ptr<json::Message>>(value.v);
  if (auto it = sent.find("answer"); it != sent.end()) {
    auto& text = std::get<std::string>(it->second.v);
    secureZero(text.data(), text.size());
  }
  if (st.ok() && frame.size() - kHeader > ipc::kMaxControlPayload) st = Error("solicitação acima do limite de 4 MiB");
  if (st.ok()) {
    // The length leaves out its own four bytes but counts the kind byte: a payload of 300 bytes
    // gives 301, sent as 00 00 01 2d.
    const auto length = static_cast<uint32_t>(frame.size() - kHeader + 1);
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    frame[4] = static_cast<char>(ipc::kControl);
    out_.append(frame);
  }
  // Runs on failure as well, since an encoding that stopped halfway may have left part of the
  // answer here.
  secureZero(frame.data(), frame.size());
  if (!st.ok()) return st.error();
  return id;
}

Status Channel::input(std::string_view session, std::string_view bytes) {
  // One frame carries at most 1 MiB; longer input is cut into several.
  constexpr std::size_t kMaxData = ipc::kMaxTerminalPayload - ipc::kSessionIDLen;
  // The test comes last so that empty input still queues one frame, with no data. If a later piece
  // fails, the pieces before it stay queued.
  do {
    const auto piece = bytes.substr(0, kMaxData);
    KV_TRY(writer_.bytes(session, piece));
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return okStatus();
}

Status Channel::send(const json::Value& value) { return writer_.json(value); }

void Channel::forward(uint8_t kind, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size() + 1);
  const char header[kHeader] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(kind)};
  out_.append(header, kHeader);
  out_.append(payload);
}

Status Channel::flush() {
  while (!out_.empty()) {
    const long n = sys::writeSome(toCore_, out_.data(), out_.size());
    if (n < 0) {
      if (sys::interrupted()) continue;
      // A full pipe is no failure: the rest stays in out_, pending() reports it, and a later
      // flush() goes on from there.
      if (sys::wouldBlock()) return okStatus();
      return sysError("escrever para o núcleo");
    }
    const auto done = static_cast<std::size_t>(n);
    // Zeroed before erase(), which moves the unsent rest to the front but does not wipe what it
    // leaves past the new end.
    secureZero(out_.data(), done);
    out_.erase(0, done);
  }
  return okStatus();
}

Status Channel::receive() {
  // Consumed bytes are dropped before reading. An empty rest needs no move; otherwise the rest is
  // moved down once more than 256 KiB lie consumed before it, so small frames do not cause a move
  // at each read.
  if (inPos_ == in_.size()) {
    secureZero(in_.data(), in_.size());  // in the background process these may be answers to prompts
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ > kReadChunk) {
    secureZero(in_.data(), inPos_);
    in_.erase(0, inPos_);
    inPos_ = 0;
    // The offset where the header was checked no longer names the same byte after the move;
    // forgetting it makes next() check that header again.
    checkedAt_ = std::string::npos;
  }
  const std::size_t old = in_.size();
  in_.resize(old + kReadChunk);
  long n;
  do {
    n = sys::readSome(fromCore_, in_.data() + old, kReadChunk);
  } while (n < 0 && sys::interrupted());
  // Cuts the buffer back to what was read. Without the max, a failed read's negative n would turn
  // into a huge size.
  in_.resize(old + static_cast<std::size_t>(std::max<long>(n, 0)));
  // A read of 0 is the closed end, while an empty pipe fails with would-block and counts as
  // success with no new bytes. Frames buffered earlier can still be taken with next() after kEOF.
  if (n == 0) return kEOF;
  if (n < 0 && !sys::wouldBlock()) return sysError("ler do núcleo");
  return okStatus();
}

Result<std::optional<ipc::Frame>> Channel::next() {
  const std::string_view avail = std::string_view(in_).substr(inPos_);
  if (avail.size() < kHeader) return std::optional<ipc::Frame>();
  auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(avail[i])); };
  // A length of 6 makes a total of 10 bytes. A length of 0 would make 4, which is raised to 5 so
  // that ipc::read() gets the whole header and can refuse it.
  const std::size_t total = std::max(kHeader, 4 + ((u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3)));
  if (avail.size() < total) {
    // The header is checked once, as soon as it is here: a bad one fails without waiting.
    if (checkedAt_ != inPos_) {
      MemoryReader header(avail.substr(0, kHeader));
      auto f = ipc::read(header);
      // The reader holds just the five header bytes, so a good header runs out of data and ends in
      // kUnexpectedEOF; another error is a verdict on the header itself.
      if (!f.ok() && !f.error().is(kUnexpectedEOF)) return f.error();
      checkedAt_ = inPos_;
    }
    return std::optional<ipc::Frame>();
  }
  MemoryReader r(avail.substr(0, total));
  auto f = ipc::read(r);
  if (!f.ok()) return f.error();
  // Moves on after a successful parse alone, so a bad frame stays at the front and a repeated
  // next() meets it again.
  inPos_ += r.pos();
  checkedAt_ = std::string::npos;
  return std::optional<ipc::Frame>(std::move(*f));
}

}  // namespace kv::cli
