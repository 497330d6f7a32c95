// SOCKS5 CONNECT negotiation.
#include "transport/ssh/socks.h"

#include <array>

#include "transport/ssh/forward_address.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh {

// Reads a client's SOCKS5 greeting and CONNECT request from a socket and turns them into a checked
// target text. socksRequest() works in two rounds, the method choice and then the request, under
// one deadline, and stops reading after the two port bytes. On success the client has received
// just the method choice, so the caller sends the final answer through socksReply() once it knows
// how its dial went.
const Error kSocksBadGreeting = Error::sentinel("invalid SOCKS5 greeting");
const Error kSocksNoMethod = Error::sentinel("SOCKS5 authentication method unsupported");
const Error kSocksBadRequest = Error::sentinel("invalid SOCKS5 request");
const Error kSocksNotConnect = Error::sentinel("only SOCKS5 TCP CONNECT is supported");
const Error kSocksEmptyDomain = Error::sentinel("empty SOCKS5 domain");
const Error kSocksBadAddressType = Error::sentinel("unsupported SOCKS5 address type");

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeDomain = 3;
constexpr uint8_t kTypeIPv6 = 4;
constexpr auto kReplyWait = std::chrono::seconds(15);

// A refusal: the reply goes out if it can; the refusal is the error either way.
Error refuse(UniqueFd::Handle fd, uint8_t code, const Error& why) {
  (void)socksReply(fd, code);
  return why;
}

}  // namespace

Status socksReply(UniqueFd::Handle fd, uint8_t code) {
  // The elements not listed are zero: four bytes of address and two of port.
  const char reply[10] = {static_cast<char>(kVersion), static_cast<char>(code), 0, static_cast<char>(kTypeIPv4)};
  return net::writeAll(fd, reply, sizeof reply, Clock::now() + kReplyWait);
}

Result<std::string> socksRequest(Context& ctx, UniqueFd::Handle fd, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const auto read = [&](void* buf, std::size_t n) {
    return net::readExact(ctx, fd, static_cast<char*>(buf), n, deadline);
  };

  uint8_t greeting[2];
  KV_TRY(read(greeting, sizeof greeting));
  if (greeting[0] != kVersion || greeting[1] == 0) return kSocksBadGreeting;
  std::array<uint8_t, 255> methods{};
  // The count is a single byte, so at most 255 methods arrive and the array holds them.
  KV_TRY(read(methods.data(), greeting[1]));
  bool noAuth = false;
  for (std::size_t i = 0; i < greeting[1]; ++i) noAuth = noAuth || methods[i] == kNoAuth;
  const char choice[2] = {static_cast<char>(kVersion), static_cast<char>(noAuth ? kNoAuth : kNoAcceptableMethod)};
  const Status wrote = net::writeAll(fd, choice, sizeof choice, deadline, &ctx);
  // Checked before the write's status, so a client that offers no usable method gets this error
  // even when the choice could not be sent.
  if (!noAuth) return kSocksNoMethod;
  KV_TRY(wrote);

  uint8_t header[4];  // version, command, reserved, address type
  KV_TRY(read(header, sizeof header));
  // Version and reserved byte are checked before the command: 05 02 01 01 is answered with code 1,
  // not 7. The address is still unread at this point.
  if (header[0] != kVersion || header[2] != 0) return refuse(fd, kSocksGeneralFailure, kSocksBadRequest);
  if (header[1] != kConnect) return refuse(fd, kSocksCommandNotSupported, kSocksNotConnect);

  std::string host;
  switch (header[3]) {
    case kTypeIPv4:
    case kTypeIPv6: {
      uint8_t raw[16];
      const std::size_t size = header[3] == kTypeIPv4 ? 4 : 16;
      KV_TRY(read(raw, size));
      host = net::IpAddress::fromBytes(raw, size)->text();
      break;
    }
    case kTypeDomain: {
      uint8_t length = 0;
      KV_TRY(read(&length, 1));
      if (length == 0) return refuse(fd, kSocksAddressNotSupported, kSocksEmptyDomain);
      host.resize(length);
      KV_TRY(read(host.data(), length));
      break;
    }
    default:
      return refuse(fd, kSocksAddressNotSupported, kSocksBadAddressType);
  }

  uint8_t port[2];
  KV_TRY(read(port, sizeof port));
  // The port is big-endian: 1F 90 gives 0x1F00 | 0x90 = 8080. A target that fails the check is
  // answered with code 1, while the caller gets the precise error.
  const auto target = validateTarget(joinHostPort(host, static_cast<uint16_t>(port[0] << 8 | port[1])));
  if (!target) return refuse(fd, kSocksGeneralFailure, target.error());
  return target->text;
}

}  // namespace kv::transport::ssh
