// Process-wide state of the transport layer, made once on first use and shared by every
// connection: the host trust-file lock and the single turn for PuTTY v3 key derivation (Argon2 is
// memory-hungry; several at once could exhaust the machine).
#pragma once

#include <mutex>

#include "util/context.h"
#include "util/queue.h"
#include "util/result.h"

namespace kv::transport {

// Serialises every read-check-append of the host trust file.
std::mutex& trustFileMutex();

// Holds the one key-derivation turn until destroyed. Movable.
class KeyDerivationTurn {
 public:
  KeyDerivationTurn(KeyDerivationTurn&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  KeyDerivationTurn& operator=(KeyDerivationTurn&&) = delete;
  KeyDerivationTurn(const KeyDerivationTurn&) = delete;
  KeyDerivationTurn& operator=(const KeyDerivationTurn&) = delete;
  ~KeyDerivationTurn();

 private:
  friend Result<KeyDerivationTurn> takeKeyDerivationTurn(Context& ctx);
  explicit KeyDerivationTurn(BoundedQueue<char>* slot) : slot_(slot) {}
  BoundedQueue<char>* slot_;
};

// Waits for the turn; the context's error when it ends first.
Result<KeyDerivationTurn> takeKeyDerivationTurn(Context& ctx);

}  // namespace kv::transport
