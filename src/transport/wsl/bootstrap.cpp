// bootstrapMosh: one SSH login of its own, one remote command, one line of its answer.
#include <libssh/libssh.h>

#include "transport/ssh/address.h"
#include "transport/ssh/handshake.h"
#include "transport/ssh/net.h"
#include "transport/ssh/route.h"
#include "transport/wsl/wsl.h"

namespace kv::transport::wsl {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;

// The IP of "ip:port" or "[ip]:port", in canonical text; "" when it is not an IP address.
std::string remoteIP(const std::string& remote) {
  std::string host;
  if (remote.starts_with('[')) {
    const auto end = remote.find(']');
    if (end == std::string::npos) return "";
    host = remote.substr(1, end - 1);
  } else {
    const auto colon = remote.rfind(':');
    if (colon == std::string::npos) return "";
    host = remote.substr(0, colon);
  }
  auto ip = ssh::net::parseIp(host);
  return ip ? ip->text() : "";
}

template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

// Runs the start command and reads its standard output into `out` (at most cap + 1 bytes): the
// number of bytes, or kMoshStart.
Result<std::size_t> runServer(Context& ctx, ssh::Loop& target, std::string& out, std::size_t cap) {
  ssh::ChannelSizes sizes;
  // Four times the most we read: the loop offers the window again (and needs one more pass before
  // it sees the channel's end) only after a quarter of the ring has come in, which never happens.
  sizes.receive = 1u << 20;
  sizes.send = 4u << 10;
  sizes.stdoutOnly = true;
  sizes.wipe = true;
  auto opened = target.openSession(ctx, sizes);
  if (!opened) return kMoshStart;
  const std::shared_ptr<ssh::Channel> ch = *opened;
  Finally closeChannel{[&] { ch->close(); }};
  const Status started =
      target.request(ctx, *ch, [](ssh_channel c) { return ssh_channel_request_exec(c, kMoshServerCommand); });
  if (!started) return kMoshStart;
  std::size_t used = 0;
  while (used <= cap) {
    auto n = ch->read(std::span<char>(out.data() + used, out.size() - used));
    if (!n) return kMoshStart;
    if (*n == 0) break;
    used += *n;
  }
  if (used > cap) return kMoshStart;
  ch->waitEnded();
  const ssh::ChannelEnd end = ch->end();
  if (end.failure || end.exitStatus != 0) return kMoshStart;
  return used;
}

}  // namespace

Result<MoshServer> bootstrapMosh(const ContextPtr& ctx, const Ask& ask, const Config& config,
                                 const BootstrapLimits& limits) {
  auto [setup, endSetup] = Context::withTimeout(ctx, limits.setup);
  Finally endSetupOnReturn{[&end = endSetup] { end(); }};
  const auto failed = [&setup = setup](const Error& err) -> Error {
    if (setup->done()) return setup->err().value_or(err);
    return err;
  };

  auto endpoint = ssh::sshAddress(config);
  if (!endpoint) return kInvalidTarget;
  auto dialed = ssh::net::dialTCP(*setup, endpoint->host, endpoint->port, kDialTimeout);
  if (!dialed) return failed(dialed.error());
  const std::string address = remoteIP(dialed->remote);
  if (address.empty()) return kInvalidTarget;

  // The route closes the TCP connection as soon as the set-up context ends, and on return.
  auto route = std::make_shared<ssh::Route>(std::move(dialed->fd), setup);
  Finally closeRoute{[&] { route->close(); }};
  auto loop =
      ssh::authenticateSSHBound(*setup, route->networkFd(), {}, *endpoint, dialed->remote, ask, nullptr, config);
  if (!loop) return failed(loop.error());
  route->addHop(*loop, "");

  auto [command, endCommand] = Context::withTimeout(setup, limits.command);
  Finally endCommandOnReturn{[&end = endCommand] { end(); }};
  const Context::HookId cut = command->afterCancel([r = route.get()] { r->closeNetwork(); });
  Finally unhook{[&, c = command.get()] { c->removeHook(cut); }};

  std::string out(limits.outputCap + 1, '\0');
  Finally zeroOutput{[&out] { secureZero(out.data(), out.size()); }};
  auto used = runServer(*command, route->target(), out, limits.outputCap);
  if (!used) return failed(used.error());
  auto connect = parseMoshConnect(std::string_view(out.data(), *used));
  if (!connect) return failed(connect.error());
  return MoshServer{address, std::move(connect->port), std::move(connect->key)};
}

}  // namespace kv::transport::wsl
