// Telnet receive state machine, negotiation answers and reports.
#include "transport/telnet/protocol.h"

namespace kv::transport::telnet {
namespace {

constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';

bool acceptableOurs(uint8_t option) { return option == kOptSGA || option == kOptTerminalType || option == kOptNAWS; }

bool acceptableTheirs(uint8_t option) { return option == kOptEcho || option == kOptSGA; }

void put(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

// A byte of a subnegotiation's body: IAC is sent twice.
void putEscaped(std::string& out, uint8_t b) {
  put(out, b);
  if (b == kIAC) put(out, b);
}

}  // namespace

std::string enterSequence(std::string_view telnetEnter) {
  if (telnetEnter == "cr") return "\r";
  if (telnetEnter == "lf") return "\n";
  return "\r\n";
}

// A CR, together with an LF right behind it, becomes one `enter`; a lone LF passes unchanged. With
// `enter` "\r", "a\r\nb" gives "a\rb". A data byte 255 is doubled so the peer doesn't take it for
// a command.
std::string encodeInput(std::span<const char> data, std::string_view enter) {
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 8);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    if (b == kCR) {
      out.append(enter);
      if (i + 1 < data.size() && static_cast<uint8_t>(data[i + 1]) == kLF) ++i;
    } else {
      putEscaped(out, b);
    }
  }
  return out;
}

// Compacts the data to the front of `buf` in place; `w` never passes `i`, so no unread byte is
// overwritten. The state lives in members, so a command split between two calls is still
// recognised.
Receiver::Filtered Receiver::filter(std::span<char> buf, Responder& r) {
  Filtered f;
  std::size_t w = 0;
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const auto b = static_cast<uint8_t>(buf[i]);
    bool data = false;
    switch (state_) {
      case 0:
        if (b == kIAC) {
          state_ = kIAC;
        } else {
          data = true;
        }
        break;
      case kIAC:
        if (b >= kSB && b <= kDONT) {
          // The state is the command byte itself; the next byte is its option, or for kSB the
          // start of the body.
          state_ = b;
        } else {
          state_ = 0;
          data = b == kIAC;  // IAC IAC: one 255; any other command is dropped
        }
        break;
      case kWILL:
      case kWONT:
      case kDO:
      case kDONT: {
        const uint8_t command = state_;
        state_ = 0;
        if (auto st = r.negotiate(command, b); !st.ok()) {
          // Data ahead of the failed answer still counts as kept; the rest of the buffer is left
          // unprocessed.
          f.kept = w;
          f.err = st.error();
          return f;
        }
        break;
      }
      default: {  // kSB
        bool body = false;
        if (subIAC_) {
          subIAC_ = false;
          if (b == kSE) {
            state_ = 0;
            const bool sendType = subLen_ == 2 && sub_[0] == kOptTerminalType && sub_[1] == kTypeSend;
            subLen_ = 0;
            if (sendType) {
              if (auto st = r.reportType(); !st.ok()) {
                f.kept = w;
                f.err = st.error();
                return f;
              }
            }
          } else {
            body = true;
          }
        } else if (b == kIAC) {
          subIAC_ = true;
        } else {
          body = true;
        }
        if (body) {
          // Only two bytes are stored and the count stops at 3, meaning "longer than two", so a
          // body of any length fits and can't pass for a type request.
          if (subLen_ < 2) sub_[subLen_] = b;
          if (subLen_ < 3) ++subLen_;
        }
        break;
      }
    }
    if (!data) continue;
    // CR NUL stands for a bare CR, so that NUL goes. Only data bytes update the flag: a command
    // between the two doesn't part them.
    const bool dropped = b == 0 && afterCR_;
    afterCR_ = b == kCR;
    if (!dropped) buf[w++] = static_cast<char>(b);
  }
  f.kept = w;
  return f;
}

std::string Negotiator::negotiate(uint8_t command, uint8_t option) {
  const bool ourSide = command == kDO || command == kDONT;
  const bool enable = command == kDO || command == kWILL;
  bool& entry = ourSide ? us_[option] : peer_[option];
  // Silence when nothing changes keeps two peers from answering each other forever. A refused
  // option stays false, so a repeated request is refused again.
  if (entry == enable) return {};
  entry = enable && (ourSide ? acceptableOurs(option) : acceptableTheirs(option));
  std::string out;
  put(out, kIAC);
  if (ourSide) {
    put(out, entry ? kWILL : kWONT);
  } else {
    put(out, entry ? kDO : kDONT);
  }
  put(out, option);
  // Agreeing to NAWS sends the size straight after the WILL, without waiting for a resize.
  if (command == kDO && option == kOptNAWS && entry) out += reportSize();
  return out;
}

std::string Negotiator::reportType() const {
  if (!us_[kOptTerminalType]) return {};
  std::string out;
  for (uint8_t b : {kIAC, kSB, kOptTerminalType, kTypeIs}) put(out, b);
  out.append(kTerminalType);
  put(out, kIAC);
  put(out, kSE);
  return out;
}

std::string Negotiator::reportSize() const {
  std::string out;
  for (uint8_t b : {kIAC, kSB, kOptNAWS}) put(out, b);
  for (int64_t v : {cols_, rows_}) {
    // High byte first: 300 goes out as 1, 44, and 255 as 0, 255, 255 because of the escape.
    putEscaped(out, static_cast<uint8_t>((v >> 8) & 0xFF));
    putEscaped(out, static_cast<uint8_t>(v & 0xFF));
  }
  put(out, kIAC);
  put(out, kSE);
  return out;
}

std::string Negotiator::resize(int64_t cols, int64_t rows) {
  // Kept even while NAWS is off, so a later DO reports the current size.
  cols_ = cols;
  rows_ = rows;
  return us_[kOptNAWS] ? reportSize() : std::string();
}

}  // namespace kv::transport::telnet
