// The Telnet protocol in memory: the receive state machine (whole and byte by byte, so the state
// carried between reads is exercised), the negotiation answers, the reports and the input form.
#include "transport/telnet/protocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace kv::transport::telnet {
namespace {

// Table-driven checks of the receiver, the negotiator and the input encoder, with inputs and
// expected results spelled as byte values. Receiver cases go through run, which feeds a fresh
// Receiver and collects the kept data and, through Recorder, the requests raised on the way.
// Negotiator cases play their steps on one object, since an answer depends on the steps before it.
// Results are mostly compared as hex text, which keeps control bytes readable in a failure
// message.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Iterates as unsigned char so that the shift gives 0..15; a signed 255 would produce a negative
// index. {255, 240} becomes "FF F0", and an empty string stays empty.
std::string hex(const std::string& s) {
  std::string out;
  static const char* digits = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Records what the receiver asks for; may fail the n-th request.
class Recorder final : public Responder {
 public:
  // The request is logged as its two raw bytes, so DO 24 shows up in `events` as FD 18.
  Status negotiate(uint8_t command, uint8_t option) override { return note(bytes({command, option})); }
  Status reportType() override { return note("T"); }

  std::string events;
  int failAt = -1;  // 0-based request that fails

 private:
  // Counts failed requests too, but logs only the successful ones. With failAt = 1 the second
  // request fails and a third would succeed again; the default -1 never matches, because the count
  // starts at 0.
  Status note(const std::string& e) {
    if (count_++ == failAt) return Error("write failed");
    events += e;
    return okStatus();
  }
  int count_ = 0;
};

struct Filtered {
  std::string data;
  std::string events;
};

Filtered run(const std::string& input, bool byteByByte) {
  // One receiver serves all pieces of the input, so a command cut by a piece boundary can still be
  // completed by the next piece.
  Receiver rx;
  Recorder r;
  Filtered out;
  // The piece is taken by value because filter rewrites its buffer, and `input` is const. Only the
  // first f.kept bytes are data afterwards.
  auto feed = [&](std::string piece) {
    auto f = rx.filter(std::span<char>(piece.data(), piece.size()), r);
    EXPECT_FALSE(f.err);
    out.data += piece.substr(0, f.kept);
  };
  if (byteByByte) {
    for (char c : input) feed(std::string(1, c));
  } else {
    feed(input);
  }
  out.events = r.events;
  return out;
}

TEST(TelnetReceiver, StripsCommandsAndKeepsData) {
  constexpr int IAC = 255, DO = 253, DONT = 254, WILL = 251, WONT = 252, SB = 250, SE = 240;
  struct Case {
    const char* name;
    std::string input;
    std::string data;
    std::string events;  // option requests as command+option pairs, "T" for a terminal-type request
  };
  // Bodies inside SB decide whether "T" appears: it needs exactly 24, 1. In 24, IAC, 1 the IAC
  // itself is not counted, so the body is 24, 1 and the report is requested; 24, IAC, IAC gives
  // 24, 255 and is ignored.
  const Case cases[] = {
      {"CR NUL becomes CR", "a\r" + bytes({0}) + "b", "a\rb", ""},
      {"CR LF passes", "a\r\nb", "a\r\nb", ""},
      {"only the first NUL after CR goes", "\r" + bytes({0, 0}), "\r" + bytes({0}), ""},
      {"NUL elsewhere passes", bytes({0}) + "x" + bytes({0}), bytes({0}) + "x" + bytes({0}), ""},
      {"IAC IAC is one 255", bytes({'a', IAC, IAC, 'b'}), bytes({'a', 255, 'b'}), ""},
      {"IAC NOP is nothing", bytes({IAC, 241}), "", ""},
      {"other commands are dropped", bytes({IAC, 249, 'x', IAC, 242, IAC, 246, IAC, 244, IAC, SE, 'y'}), "xy", ""},
      {"commands between CR and NUL keep the CR", bytes({'\r', IAC, 241, 0, 'z'}), "\rz", ""},
      {"an escaped 255 after CR ends it", bytes({'\r', IAC, IAC, 0}), bytes({'\r', 255, 0}), ""},
      {"requests reach the responder", bytes({'x', IAC, DO, 24, 'y', IAC, WILL, 1, IAC, DONT, 31, IAC, WONT, 3}), "xy",
       bytes({DO, 24, WILL, 1, DONT, 31, WONT, 3})},
      {"an option byte is never data", bytes({IAC, DO, IAC, IAC, DO, 0}), "", bytes({DO, 255, DO, 0})},
      {"terminal-type SEND asks for the report", bytes({'a', IAC, SB, 24, 1, IAC, SE, 'b'}), "ab", "T"},
      {"a longer terminal-type body is ignored", bytes({IAC, SB, 24, 1, 0, IAC, SE}), "", ""},
      {"a shorter one too", bytes({IAC, SB, 24, IAC, SE}), "", ""},
      {"the count restarts after SE", bytes({IAC, SB, 24, 1, 7, IAC, SE, IAC, SB, 24, 1, IAC, SE}), "", "T"},
      {"other subnegotiations are swallowed", bytes({IAC, SB, 31, 'a', IAC, IAC, 'b', IAC, SE, 'c'}), "c", ""},
      {"IAC IAC inside SB is a body byte", bytes({IAC, SB, 24, IAC, IAC, IAC, SE}), "", ""},
      {"IAC then another byte inside SB is a body byte", bytes({IAC, SB, 24, IAC, 1, IAC, SE}), "", "T"},
      {"SE alone inside SB is a body byte", bytes({IAC, SB, 24, SE, 'q', IAC, SE, 'r'}), "r", ""},
      {"commands inside SB are body bytes", bytes({IAC, SB, 24, IAC, DO, 1, IAC, SE}), "", ""},
  };
  for (const auto& c : cases) {
    // Both feeds must meet the same expectation: where the buffers are cut may not change the data
    // or the requests.
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " (byte by byte)" : ""));
      const Filtered f = run(c.input, split);
      EXPECT_EQ(hex(f.data), hex(c.data));
      EXPECT_EQ(hex(f.events), hex(c.events));
    }
  }
}

// Three DO requests are separated by data. The second one fails, so 'c' is not kept and DO 31
// never reaches the responder.
TEST(TelnetReceiver, ResponderErrorStopsWithTheBytesSoFar) {
  Receiver rx;
  Recorder r;
  r.failAt = 1;
  std::string in = bytes({'a', 255, 253, 3, 'b', 255, 253, 24, 'c', 255, 253, 31});
  auto f = rx.filter(std::span<char>(in.data(), in.size()), r);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err->text(), "write failed");
  // 'a' and 'b' were at indexes 0 and 4; filtering moved them together, giving kept = 2.
  EXPECT_EQ(in.substr(0, f.kept), "ab");
  EXPECT_EQ(hex(r.events), hex(bytes({253, 3})));
}

TEST(TelnetNegotiator, AnswersByTheFixedPolicy) {
  constexpr int IAC = 255, DO = 253, DONT = 254, WILL = 251, WONT = 252;
  // Columns and rows take two bytes each, high byte first: 80 is 0, 80 and 24 is 0, 24.
  const std::string size80x24 = bytes({IAC, 250, 31, 0, 80, 0, 24, IAC, 240});
  struct Step {
    int command, option;
    std::string sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A refused request leaves its table entry off, so each repeat is refused again; an accepted one
  // changes the entry, so its repeat is silent. In the separate-tables case WONT 3 clears only the
  // server's entry, and the final DO 3 still finds ours on.
  const Case cases[] = {
      {"DO accepted options", {{DO, 3, bytes({IAC, WILL, 3})}, {DO, 24, bytes({IAC, WILL, 24})}}},
      {"DO NAWS sends the size at once", {{DO, 31, bytes({IAC, WILL, 31}) + size80x24}}},
      {"DO refused options, every time",
       {{DO, 1, bytes({IAC, WONT, 1})}, {DO, 1, bytes({IAC, WONT, 1})}, {DO, 34, bytes({IAC, WONT, 34})}}},
      {"a repeated DO is not answered", {{DO, 24, bytes({IAC, WILL, 24})}, {DO, 24, ""}}},
      {"a repeated DO NAWS sends no size", {{DO, 31, bytes({IAC, WILL, 31}) + size80x24}, {DO, 31, ""}}},
      {"DONT switches ours off", {{DO, 3, bytes({IAC, WILL, 3})}, {DONT, 3, bytes({IAC, WONT, 3})}, {DONT, 3, ""}}},
      {"DONT of what is off is not answered", {{DONT, 24, ""}, {DONT, 1, ""}}},
      {"WILL accepted options", {{WILL, 1, bytes({IAC, DO, 1})}, {WILL, 3, bytes({IAC, DO, 3})}, {WILL, 1, ""}}},
      {"WILL refused options, every time",
       {{WILL, 34, bytes({IAC, DONT, 34})}, {WILL, 34, bytes({IAC, DONT, 34})}, {WILL, 24, bytes({IAC, DONT, 24})}}},
      {"WONT switches theirs off", {{WILL, 1, bytes({IAC, DO, 1})}, {WONT, 1, bytes({IAC, DONT, 1})}, {WONT, 1, ""}}},
      {"the two sides are separate tables",
       {{WILL, 3, bytes({IAC, DO, 3})}, {DO, 3, bytes({IAC, WILL, 3})}, {WONT, 3, bytes({IAC, DONT, 3})}, {DO, 3, ""}}},
      {"option 255", {{DO, 255, bytes({IAC, WONT, 255})}, {WILL, 255, bytes({IAC, DONT, 255})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with both tables off, so no case depends on another.
    Negotiator n(80, 24);
    for (const auto& s : c.steps) {
      EXPECT_EQ(hex(n.negotiate(static_cast<uint8_t>(s.command), static_cast<uint8_t>(s.option))), hex(s.sent))
          << s.command << " " << s.option;
    }
  }
}

TEST(TelnetNegotiator, ReportsTypeOnlyWhenAgreed) {
  Negotiator n(80, 24);
  EXPECT_EQ(n.reportType(), "");
  (void)n.negotiate(kDO, kOptTerminalType);
  const std::string report = n.reportType();
  // Four bytes of header, 14 of name and two of trailer make 20.
  EXPECT_EQ(report.size(), 20u);
  EXPECT_EQ(hex(report), hex(bytes({255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240})));
  (void)n.negotiate(kDONT, kOptTerminalType);
  EXPECT_EQ(n.reportType(), "");
}

// A size byte of 255 has to be doubled or the server would read it as IAC. 300 is 0x012C and needs
// no doubling, 255 goes out as 00 FF FF, and 65535x65535 grows from four body bytes to eight.
TEST(TelnetNegotiator, SizeReportsDoubleByte255) {
  struct Case {
    int64_t cols, rows;
    std::string body;
  };
  const Case cases[] = {
      {300, 255, bytes({0x01, 0x2C, 0x00, 0xFF, 0xFF})},
      {255, 1, bytes({0x00, 0xFF, 0xFF, 0x00, 0x01})},
      {65535, 65535, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x1FF, 0xFF00, bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    Negotiator n(80, 24);
    // The empty result does not mean the size was dropped: the DO below must report this size, not
    // the constructor's 80x24.
    EXPECT_EQ(n.resize(c.cols, c.rows), "") << "nothing before NAWS is agreed";
    EXPECT_EQ(hex(n.negotiate(kDO, kOptNAWS)), hex(bytes({255, 251, 31, 255, 250, 31}) + c.body + bytes({255, 240})))
        << "the size recorded earlier";
    // Once NAWS is on, resize returns the report alone, without WILL, even when the size has not
    // changed.
    EXPECT_EQ(hex(n.resize(c.cols, c.rows)), hex(bytes({255, 250, 31}) + c.body + bytes({255, 240})));
  }
}

TEST(TelnetInput, EnterAndEscapes) {
  struct Case {
    std::string enter;
    std::string typed;
    std::string wire;
  };
  // "crlf" is not a recognised value; it works because unknown values fall back to CR LF. For
  // "cr", typed \r\r\n\n becomes \r\r\n: the second CR takes one LF with it, and the last LF
  // passes as an ordinary byte.
  const Case cases[] = {
      {"", "ls\r", "ls\r\n"},
      {"", "ls\r\n", "ls\r\n"},
      {"crlf", "a\rb\r\r", "a\r\nb\r\n\r\n"},
      {"cr", "ls\r\n", "ls\r"},
      {"cr", "ls\n", "ls\n"},
      {"cr", "\r\r\n\n", "\r\r\n"},
      {"lf", "ls\r", "ls\n"},
      {"lf", "ls\r\n", "ls\n"},
      {"CR", "x\r", "x\r\n"},  // compared exactly: anything else is CR LF
      {"", "\r", "\r\n"},      // a LF in the next buffer is not taken with this CR
      {"", bytes({'a', 255, 'b', 255, 255}), bytes({'a', 255, 255, 'b', 255, 255, 255, 255})},
      {"", bytes({0, 1, 240, 250}), bytes({0, 1, 240, 250})},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("enter \"" + c.enter + "\" typed " + hex(c.typed));
    // The string from enterSequence is a temporary that lives until the full expression ends, so
    // the view encodeInput receives stays valid during the call.
    EXPECT_EQ(hex(encodeInput(c.typed, enterSequence(c.enter))), hex(c.wire));
  }
}

}  // namespace
}  // namespace kv::transport::telnet
