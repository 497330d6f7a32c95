// Opening the profile store at start-up.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace kv::store {
class Store;
}

namespace kv::host {

struct StoreCloser {
  void operator()(store::Store* s) const;
};
using StorePtr = std::unique_ptr<store::Store, StoreCloser>;

// Opens (creating when needed) the store in `dataDir`; the store is closed when the pointer goes.
Result<StorePtr> openStore(const std::string& dataDir);

}  // namespace kv::host
