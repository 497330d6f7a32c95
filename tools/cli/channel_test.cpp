// Frames cut from a stream that arrives in pieces, refused headers, and what goes out to the core.
#include "cli/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kv::cli {
namespace {

// Runs Channel over real non-blocking pipes. For the incoming side the tests write hand-made
// frames with frame() and Pipe::put(), then call receive() and next(); for the outgoing side
// sent() flushes the channel under test into a pipe and decodes it with a second Channel. A
// channel that uses one direction gets -1 as its other descriptor.
const std::string kID = "0123abcd-4567-89ab-cdef-0123456789ab";

// Builds the bytes by hand, so the expected layout does not depend on the code under test. The
// bare 36-byte kID as payload gives a length of 37.
std::string frame(uint8_t kind, const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size() + 1);
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n), static_cast<char>(kind)};
  return f + payload;
}

// A non-blocking pipe; the channel under test reads one end or writes the other.
struct Pipe {
  // -1 marks an end that is not open, which the destructor leaves alone.
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Expects a single write to take everything, so the string has to fit in the pipe's free space.
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

TEST(Channel, FramesSplitAtEveryByteComeOutWhole) {
  Pipe p;
  Channel ch(-1, p.r);
  const std::string stream = frame(ipc::kControl, R"({"event":"state"})") + frame(ipc::kTerminal, kID + "out\r\n") +
                             frame(ipc::kTerminal, kID);
  std::vector<ipc::Frame> got;
  // One byte per receive() cuts each header and each payload at every possible point. The inner
  // loop must end with an empty result, not an error, while a frame is incomplete.
  for (char c : stream) {
    p.put(std::string(1, c));
    ASSERT_TRUE(ch.receive().ok());
    for (;;) {
      auto f = ch.next();
      ASSERT_TRUE(f.ok()) << f.error().text();
      if (!*f) break;
      got.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, ipc::kControl);
  EXPECT_EQ(got[0].payload, R"({"event":"state"})");
  EXPECT_EQ(got[1].payload, kID + "out\r\n");
  EXPECT_EQ(got[2].payload, kID);
  ::close(p.w);
  // Keeps the destructor from closing this number a second time, when it might already belong to
  // another file.
  p.w = -1;
  auto end = ch.receive();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is(kEOF));
}

TEST(Channel, BadHeadersFailWithoutWaitingForThePayload) {
  struct Case {
    std::string header;
    std::string error;
  };
  // The explicit size 5 is needed because the literals contain NUL bytes. The last case announces
  // 2 bytes, the kind and one byte of payload, too few for a session id. No payload is ever
  // written, so a next() that waited for one would return no frame and fail the test.
  const Case cases[] = {
      {std::string("\0\0\0\0\1", 5), "quadro IPC vazio"},
      {std::string("\0\0\0\5\x09", 5), "tipo de quadro IPC desconhecido"},
      {std::string("\1\0\0\0\1", 5), "tamanho do controle IPC inválido"},  // 16 MiB announced
      {std::string("\0\0\0\2\2", 5), "tamanho do terminal IPC inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Pipe p;
    Channel ch(-1, p.r);
    p.put(c.header);
    ASSERT_TRUE(ch.receive().ok());
    auto f = ch.next();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), c.error);
  }
}

// Everything the channel sent, decoded by a second channel on the pipe's other end.
std::vector<ipc::Frame> sent(Channel& out, const Pipe& p) {
  Channel in(-1, p.r);
  std::vector<ipc::Frame> frames;
  // A large queue does not fit in the pipe at once, so writing and reading take turns. The bound
  // turns a stall into a short result instead of a hang.
  for (int spins = 0; spins < 100000; ++spins) {
    EXPECT_TRUE(out.flush().ok());
    EXPECT_TRUE(in.receive().ok());
    for (auto f = in.next(); f.ok() && *f; f = in.next()) frames.push_back(std::move(**f));
    if (out.pending() == 0) {
      // An empty queue shows that the pipe took everything, not that it was all read, so one more
      // read collects what may be left.
      EXPECT_TRUE(in.receive().ok());
      for (auto f = in.next(); f.ok() && *f; f = in.next()) frames.push_back(std::move(**f));
      break;
    }
  }
  return frames;
}

TEST(Channel, RequestsAndAnswers) {
  Pipe p;
  Channel ch(p.w, -1);
  json::Message open;
  open["session"] = kID;
  ASSERT_TRUE(ch.request("session.open", std::move(open)).ok());
  const Secret pw("pa\"ss<");
  ASSERT_TRUE(ch.respond(kID, "c1", &pw).ok());
  ASSERT_TRUE(ch.respond("", "c2", nullptr).ok());
  auto frames = sent(ch, p);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, R"({"id":"1","op":"session.open","session":")" + kID + R"(","version":1})");
  EXPECT_EQ(frames[1].payload, R"({"answer":"pa\"ss\u003c","challengeID":"c1","id":"2","op":"auth.respond","session":")" +
                                   kID + R"(","version":1})");
  EXPECT_EQ(frames[2].payload, R"({"cancelled":true,"challengeID":"c2","id":"3","op":"auth.respond","version":1})");
}

TEST(Channel, LongInputIsCutIntoFramesTheCoreAccepts) {
  Pipe p;
  Channel ch(p.w, -1);
  std::string data(2 * 1024 * 1024 + 5, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values, NUL and line ends among them. At 2 MiB +
  // 5 bytes the data needs a third frame.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(ch.input(kID, data).ok());
  auto frames = sent(ch, p);
  ASSERT_EQ(frames.size(), 3u);
  std::string joined;
  for (const auto& f : frames) {
    auto t = f.terminalBytes();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->session, kID);
    joined += t->data;
  }
  EXPECT_EQ(joined, data);
}

TEST(Channel, NewSessionIDsAreVersion4) {
  const std::string a = newSessionID(), b = newSessionID();
  EXPECT_TRUE(ipc::validSessionID(a)) << a;
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version; index
  // 19 starts the fourth group, whose first digit holds the variant.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a.find_first_of("ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace kv::cli
