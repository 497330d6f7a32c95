/*
 * Opens the store and hands it over in a pointer whose deleter closes it before freeing it.
 */
#include "host/startup.h"

#include "store/store.h"

namespace kv::host {

void StoreCloser::operator()(store::Store* s) const {
  if (s == nullptr) return;
  s->Close();
  delete s;
}

Result<StorePtr> openStore(const std::string& dataDir) {
  auto st = store::Store::Open(dataDir);
  if (!st) return st.error();
  return StorePtr(st->release());
}

}  // namespace kv::host
