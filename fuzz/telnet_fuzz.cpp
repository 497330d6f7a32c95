// Feeds arbitrary server bytes to the Telnet receiver with the negotiator answering. Checks that the
// result does not depend on how the bytes are split into reads, that no more bytes come out than
// went in, and that typed input read back through the receiver is what was typed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transport/telnet/protocol.h"

namespace {

using kv::transport::telnet::Negotiator;
using kv::transport::telnet::Receiver;

class Answers final : public kv::transport::telnet::Responder {
 public:
  kv::Status negotiate(uint8_t command, uint8_t option) override {
    sent += neg.negotiate(command, option);
    return kv::okStatus();
  }
  kv::Status reportType() override {
    sent += neg.reportType();
    return kv::okStatus();
  }
  Negotiator neg{80, 24};
  std::string sent;
};

struct Outcome {
  std::string data;
  std::string sent;
};

// Reads of at most `step` bytes (0: all at once).
Outcome run(std::string input, std::size_t step) {
  Receiver rx;
  Answers a;
  Outcome out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t n = step == 0 ? input.size() - pos : std::min(step, input.size() - pos);
    std::span<char> piece(input.data() + pos, n);
    auto f = rx.filter(piece, a);
    if (f.err || f.kept > n) __builtin_trap();
    out.data.append(piece.data(), f.kept);
    pos += n;
  }
  out.sent = a.sent;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = run(input, 0);
  const Outcome split = run(input, step == 0 ? 1 : step);
  if (whole.data != split.data || whole.sent != split.sent) __builtin_trap();
  if (whole.data.size() > input.size()) __builtin_trap();

  // Without CR (which Enter rewrites) the wire form of typed bytes reads back unchanged.
  std::string typed = input;
  for (char& c : typed) {
    if (c == '\r') c = 'r';
  }
  const std::string wire = kv::transport::telnet::encodeInput(typed, "\r\n");
  if (run(wire, step).data != typed) __builtin_trap();
  return 0;
}
