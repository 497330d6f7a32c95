// The Telnet protocol without any I/O, so it runs over any byte stream and in memory: the receive
// state machine that strips commands from the server's bytes in place, the option negotiation with
// its fixed acceptance policy, the terminal-type and window-size reports, and the wire form of input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::transport::telnet {

inline constexpr uint8_t kIAC = 255;
inline constexpr uint8_t kDONT = 254;
inline constexpr uint8_t kDO = 253;
inline constexpr uint8_t kWONT = 252;
inline constexpr uint8_t kWILL = 251;
inline constexpr uint8_t kSB = 250;
inline constexpr uint8_t kSE = 240;

inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSGA = 3;  // suppress go-ahead
inline constexpr uint8_t kOptTerminalType = 24;
inline constexpr uint8_t kOptNAWS = 31;  // window size
inline constexpr uint8_t kTypeIs = 0;
inline constexpr uint8_t kTypeSend = 1;

inline constexpr std::string_view kTerminalType = "xterm-256color";

// What the Enter key sends: "cr" → CR, "lf" → LF, anything else (empty included) → CR LF.
std::string enterSequence(std::string_view telnetEnter);

// The wire form of typed bytes: CR becomes `enter` (a LF right after it in the same buffer goes with
// it), 255 is doubled, every other byte passes unchanged.
std::string encodeInput(std::span<const char> data, std::string_view enter);

// What the receiver asks for while it filters; an error stops the filtering.
class Responder {
 public:
  virtual ~Responder() = default;
  // A WILL, WONT, DO or DONT and its option arrived.
  virtual Status negotiate(uint8_t command, uint8_t option) = 0;
  // A subnegotiation TERMINAL-TYPE SEND arrived.
  virtual Status reportType() = 0;
};

// The receive state, carried from one read to the next. Not thread-safe: one reader.
class Receiver {
 public:
  struct Filtered {
    std::size_t kept = 0;      // data bytes now at the front of the buffer
    std::optional<Error> err;  // the responder's error that stopped the filtering
  };

  // Rewrites `buf` in place, keeping only data bytes: commands are removed and handed to `r`,
  // IAC IAC becomes one 255, a NUL right after a delivered CR is dropped.
  Filtered filter(std::span<char> buf, Responder& r);

 private:
  uint8_t state_ = 0;  // 0 data; kIAC after IAC; kWILL..kDONT waiting for the option; kSB inside SB
  bool afterCR_ = false;
  std::array<uint8_t, 2> sub_{};
  uint8_t subLen_ = 0;  // stops at 3: any length above two
  bool subIAC_ = false;
};

// The option tables and the terminal size, and the bytes each event makes us send (empty: nothing).
// Not thread-safe: the connection guards it with its write lock.
class Negotiator {
 public:
  Negotiator(int64_t cols, int64_t rows) : cols_(cols), rows_(rows) {}

  // Our answer to WILL, WONT, DO or DONT `option`. We accept SUPPRESS-GO-AHEAD, TERMINAL-TYPE and
  // NAWS on our side and ECHO and SUPPRESS-GO-AHEAD on the server's; a request that matches the
  // table already is not answered. DO NAWS, once agreed, is followed by the size.
  std::string negotiate(uint8_t command, uint8_t option);
  // IAC SB TERMINAL-TYPE IS "xterm-256color" IAC SE once TERMINAL-TYPE is on for our side.
  std::string reportType() const;
  // IAC SB NAWS, columns and rows as 16-bit big-endian numbers (255 doubled), IAC SE.
  std::string reportSize() const;
  // Records the size (each 1..65535, checked by the caller); the report when NAWS is on.
  std::string resize(int64_t cols, int64_t rows);

  bool ours(uint8_t option) const { return us_[option]; }
  bool theirs(uint8_t option) const { return peer_[option]; }

 private:
  std::array<bool, 256> us_{};
  std::array<bool, 256> peer_{};
  int64_t cols_;
  int64_t rows_;
};

}  // namespace kv::transport::telnet
