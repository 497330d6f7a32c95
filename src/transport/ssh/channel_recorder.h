// ChannelRecorder: what libssh's channel callbacks do on the loop thread. They only record what the
// server said: data goes straight into the channel's receive ring, the end's details into its record.
// Internal to the loop (and its tests).
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>

#include "transport/ssh/channel.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh {

class ChannelRecorder {
 public:
  // What libssh may honestly hold for a channel beyond its ring: the window we offer never exceeds
  // the ring's free room when it was last set, and libssh offers 2 MiB before the first time.
  // Anything past this is a peer sending beyond the window, which libssh would buffer without bound.
  static std::size_t overrunLimit(const Channel& ch) { return ch.in_.capacity() + (4u << 20); }

  // Bytes of a data packet (and any left over before it), straight into the receive ring: no
  // libssh read call, so no extra poll of the session per packet. What does not fit stays with
  // libssh until the reader makes room (pending_); more of that than the window allows marks the
  // channel overrun.
  static int data(Channel& ch, const char* p, uint32_t len, int stream) {
    if (stream != 0 && ch.stdoutOnly_) return static_cast<int>(len);
    const std::size_t taken = store(ch, p, len);
    ch.pending_[stream != 0 ? 1 : 0] = taken < len;
    if (len - taken > overrunLimit(ch)) ch.overrun_ = true;
    return static_cast<int>(taken);
  }
  // Copies as much of `len` bytes as the ring has room for (wrapping round); returns how many.
  static std::size_t store(Channel& ch, const char* p, std::size_t len) {
    std::size_t taken = 0;
    while (taken < len) {
      std::span<char> room;
      {
        std::lock_guard lock(ch.mu_);
        room = ch.in_.writable();
        if (room.empty()) {
          ch.loopWantsRoom_ = true;
          break;
        }
      }
      const std::size_t k = std::min<std::size_t>(room.size(), len - taken);
      std::memcpy(room.data(), p + taken, k);
      std::lock_guard lock(ch.mu_);
      ch.in_.commit(k);
      ch.changed_.notify_all();
      taken += k;
    }
    return taken;
  }
  static bool overran(const Channel& ch) { return ch.overrun_; }
  static void socketReady(Channel& ch, int revents) {
    if ((revents & (net::kPollIn | net::kPollHup | net::kPollErr)) != 0) ch.socketReadable_ = true;
  }
  static void exitStatus(Channel& ch, int status) {
    std::lock_guard lock(ch.mu_);
    ch.end_.exitStatus = status;
  }
  static void exitSignal(Channel& ch, const char* signal) {
    std::lock_guard lock(ch.mu_);
    ch.end_.exitSignal = signal != nullptr ? signal : "";
  }
};

}  // namespace kv::transport::ssh
