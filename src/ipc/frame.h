// IPC frames: a 4-byte big-endian length (kind byte + payload), the kind byte, the payload.
// Kind 1 carries one JSON object, kind 2 a session id and terminal bytes, kind 3 a session id and
// desktop input (in) or pixels (out). Sizes are checked before any payload is allocated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/io.h"
#include "util/result.h"

namespace kv::ipc {

using kv::ByteReader;
using kv::ByteWriter;
using kv::kEOF;
using kv::kUnexpectedEOF;
using kv::kShortWrite;

enum Kind : uint8_t { kControl = 1, kTerminal = 2, kDesktop = 3 };

constexpr std::size_t kMaxControlPayload = 4'194'304;
constexpr std::size_t kMaxTerminalPayload = 1'048'576;
constexpr std::size_t kMaxDesktopPayload = 1'048'620;
constexpr std::size_t kSessionIDLen = 36;

struct Frame {
  uint8_t kind = 0;
  std::string payload;  // owned by the frame

  struct TerminalData {
    std::string_view session;
    std::string_view data;  // a view into payload
  };
  // For a kind-2 frame: the session id and the bytes after it.
  Result<TerminalData> terminalBytes() const;
};

// Reads exactly one frame. End of input before the first byte gives kEOF; every error is fatal to
// the stream (it is not resynchronised).
Result<Frame> read(ByteReader& in);

bool validSessionID(std::string_view text);

}  // namespace kv::ipc
