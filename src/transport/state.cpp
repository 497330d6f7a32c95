// The transport layer's process-wide state.
#include "transport/state.h"

namespace kv::transport {
namespace {

// Built on the first call and shared by the whole process; with room for one item, a second offer
// has to wait until the holder's destructor pops.
BoundedQueue<char>& keyDerivationSlot() {
  static BoundedQueue<char> slot(1);  // holding an item = holding the turn
  return slot;
}

}  // namespace

std::mutex& trustFileMutex() {
  static std::mutex mu;
  return mu;
}

// A moved-from turn has a null slot, so the turn is given back only once.
KeyDerivationTurn::~KeyDerivationTurn() {
  if (slot_ != nullptr) (void)slot_->tryPop();
}

Result<KeyDerivationTurn> takeKeyDerivationTurn(Context& ctx) {
  auto& slot = keyDerivationSlot();
  // No time limit of its own: only the context cuts the wait short.
  switch (slot.offer('k', Clock::duration::max(), &ctx)) {
    case BoundedQueue<char>::Offer::kAccepted:
      return KeyDerivationTurn(&slot);
    case BoundedQueue<char>::Offer::kContextDone:
      return ctx.err().value_or(kCanceled);
    default:
      return Error("key derivation turn unavailable");
  }
}

}  // namespace kv::transport
