#include "util/secret.h"

#include <openssl/crypto.h>

namespace kv {

void secureZero(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace kv
