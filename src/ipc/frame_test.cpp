#include "ipc/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kv::ipc {
namespace {

// Serves a fixed byte string in reads of at most `chunk` bytes.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    largestAsk = std::max(largestAsk, n);
    n = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  std::size_t largestAsk = 0;  // the most room any read offered

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::string header(uint32_t length, uint8_t kind) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  h[4] = static_cast<char>(kind);
  return h;
}

const std::string kID = "0123abcd-4567-89ab-CDEF-0123456789ab";

TEST(FrameRead, SizeLimitsAndKinds) {
  struct Case {
    const char* name;
    uint32_t length;
    uint8_t kind;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty", 0, 1, "quadro IPC vazio"},
      {"control without JSON", 1, 1, "tamanho do controle IPC inválido"},
      {"control smallest", 2, 1, nullptr},
      {"control largest", 4'194'305, 1, nullptr},
      {"control too large", 4'194'306, 1, "tamanho do controle IPC inválido"},
      {"terminal id only", 37, 2, nullptr},
      {"terminal short of id", 36, 2, "tamanho do terminal IPC inválido"},
      {"terminal largest", 1'048'577, 2, nullptr},
      {"terminal too large", 1'048'578, 2, "tamanho do terminal IPC inválido"},
      {"desktop 42", 42, 3, "tamanho de quadro gráfico inválido"},
      {"desktop smallest", 43, 3, nullptr},
      {"desktop largest", 1'048'621, 3, nullptr},
      {"desktop too large", 1'048'622, 3, "tamanho de quadro gráfico inválido"},
      {"kind 0", 10, 0, "tipo de quadro IPC desconhecido"},
      {"kind 4", 10, 4, "tipo de quadro IPC desconhecido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.length > 0 ? c.length - 1 : 0, 'x');
    if (c.kind == 2 || c.kind == 3) payload.replace(0, std::min(payload.size(), kID.size()), kID.substr(0, payload.size()));
    StringReader in(header(c.length, c.kind) + (c.error ? std::string() : payload));
    auto f = read(in);
    if (c.error) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), c.error);
      // Refused on the header alone: nothing past it was read or allocated.
      EXPECT_EQ(in.consumed(), 5u);
    } else {
      ASSERT_TRUE(f.ok()) << f.error().text();
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->payload.size(), c.length - 1);
    }
  }
}

TEST(FrameRead, EndOfInput) {
  StringReader none("");
  auto f = read(none);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(kEOF));

  StringReader cutHeader(header(5, 1).substr(0, 3));
  f = read(cutHeader);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(kUnexpectedEOF));

  StringReader cutPayload(header(5, 1) + "{}");
  f = read(cutPayload);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(kUnexpectedEOF));
  EXPECT_FALSE(f.error().is(kEOF));
}

TEST(FrameRead, RoomGrowsWithTheBytesThatArrive) {
  // A header announcing the largest control frame, then a few bytes and the end: the reader never
  // made room for more than a first step.
  StringReader lie(header(static_cast<uint32_t>(kMaxControlPayload) + 1, 1) + "{\"op\":");
  auto f = read(lie);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(kUnexpectedEOF));
  EXPECT_LE(lie.largestAsk, std::size_t{64 * 1024});

  // A frame of the largest size still arrives whole.
  std::string big(kMaxControlPayload, 'x');
  big.front() = '{';
  big.back() = '}';
  StringReader full(header(static_cast<uint32_t>(big.size()) + 1, 1) + big);
  f = read(full);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->payload, big);
  EXPECT_TRUE(read(full).error().is(kEOF));
}

TEST(FrameRead, ByteAtATimeAndConsecutiveFrames) {
  StringReader in(header(3, 1) + "{}" + header(38, 2) + kID + "z", 1);
  auto a = read(in);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->payload, "{}");
  auto b = read(in);
  ASSERT_TRUE(b.ok());
  auto t = b->terminalBytes();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->session, kID);
  EXPECT_EQ(t->data, "z");
  EXPECT_TRUE(read(in).error().is(kEOF));
}

TEST(FrameTerminalBytes, Cases) {
  Frame empty{kTerminal, kID};
  auto t = empty.terminalBytes();
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->data.empty());
  // The data is a view into the frame's payload, not a copy.
  Frame some{kTerminal, kID + "abc"};
  EXPECT_EQ(some.terminalBytes()->data.data(), some.payload.data() + 36);

  EXPECT_EQ(Frame({kControl, kID}).terminalBytes().error().text(), "quadro não contém dados de terminal");
  EXPECT_EQ(Frame({kTerminal, kID.substr(0, 35)}).terminalBytes().error().text(),
            "quadro não contém dados de terminal");
  std::string badID = kID;
  badID[9] = '-';
  EXPECT_EQ(Frame({kTerminal, badID + "x"}).terminalBytes().error().text(), "identificador da sessão inválido");
}

TEST(ValidSessionID, Cases) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"0123ABCD-4567-89AB-CDEF-0123456789AB", true},
      {"0123abcd-4567-89ab-cdef-0123456789a", false},
      {"0123abcd-4567-89ab-cdef-0123456789abc", false},
      {"0123abcd4-567-89ab-cdef-0123456789ab", false},
      {"0123abcd-4567-89ab-cdef-0123456789ag", false},
      {"0123abcd-4567-89ab-cdef-0123456789\xc3\xa9", false},
      {"0123abcd_4567_89ab_cdef_0123456789ab", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSessionID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace kv::ipc
