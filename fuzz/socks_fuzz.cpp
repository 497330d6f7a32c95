// Feeds arbitrary client bytes to the SOCKS5 server side through a socket pair whose writer is
// shut down after writing, so short inputs read as the end of stream. Checks that the replies are
// among those the negotiation may send, that an accepted target passes the target check again,
// and that exactly the request was read: every byte after it is still in the socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/ssh/forward_address.h"
#include "transport/ssh/net.h"
#include "transport/ssh/socks.h"

namespace {

namespace net = kv::transport::ssh::net;
using kv::Clock;

std::string drain(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto r = net::readSome(fd, buf, sizeof buf);
    if (r.state != net::Io::kDone) return out;
    out.append(buf, r.n);
  }
}

// The length of a well-formed request at the start of `in` (the input was accepted, so it is one).
std::size_t requestLength(const std::string& in) {
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(in.at(i)); };
  const std::size_t header = 2 + at(1);
  const uint8_t type = at(header + 3);
  const std::size_t address = type == 1 ? 4 : type == 4 ? 16 : 1 + at(header + 4);
  return header + 4 + address + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 2048) size = 2048;  // far beyond the longest request (519 bytes)
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto pair = net::socketPair();
  if (!pair) return 0;
  auto& [client, server] = *pair;
  if (!net::writeAll(client.get(), input.data(), input.size(), Clock::now() + std::chrono::seconds(5)).ok()) {
    __builtin_trap();
  }
  net::shutdownWrite(client.get());

  auto ctx = kv::Context::background();
  auto r = kv::transport::ssh::socksRequest(*ctx, server.get(), std::chrono::seconds(5));
  const std::string reply = drain(client.get());
  const std::string rest = drain(server.get());

  const std::string accept("\x05\x00", 2);
  const auto failure = [&](char code) { return accept + std::string{'\x05', code, 0, 1, 0, 0, 0, 0, 0, 0}; };
  if (r.ok()) {
    if (reply != accept) __builtin_trap();
    auto again = kv::transport::ssh::validateTarget(*r);
    if (!again.ok() || again->text != *r) __builtin_trap();
    if (rest != input.substr(requestLength(input))) __builtin_trap();
    return 0;
  }
  if (reply == std::string("\x05\xFF", 2)) {
    if (!r.error().is(kv::transport::ssh::kSocksNoMethod)) __builtin_trap();
  } else if (!reply.empty() && reply != accept && reply != failure(1) && reply != failure(7) && reply != failure(8)) {
    __builtin_trap();
  }
  if (rest.size() > input.size() || input.compare(input.size() - rest.size(), rest.size(), rest) != 0) {
    __builtin_trap();
  }
  return 0;
}
