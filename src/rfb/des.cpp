// VNC authentication: the challenge encrypted with single DES (ECB) under the password, each key
// byte bit-reversed. DES lives in OpenSSL's legacy provider, loaded into a library context of our
// own so the rest of the process keeps OpenSSL's defaults.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "rfb/client.h"
#include "rfb/errors.h"
#include "util/secret.h"

namespace kv::rfb {
namespace {

EVP_CIPHER* desCipher() {
  static EVP_CIPHER* cipher = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    if (OSSL_PROVIDER_load(lib, "legacy") == nullptr || OSSL_PROVIDER_load(lib, "default") == nullptr) {
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    return EVP_CIPHER_fetch(lib, "DES-ECB", nullptr);
  }();
  return cipher;
}

uint8_t reverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

}  // namespace

Status vncAuthResponse(std::string_view password, const uint8_t challenge[16], uint8_t out[16]) {
  if (password.empty() || password.size() > 8 || password.find('\0') != std::string_view::npos) return kBadPassword;
  EVP_CIPHER* cipher = desCipher();
  if (cipher == nullptr) return kAuthUnsupported;
  uint8_t key[8] = {};
  for (std::size_t i = 0; i < password.size(); ++i) key[i] = reverseBits(static_cast<uint8_t>(password[i]));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const bool made = c != nullptr && EVP_EncryptInit_ex2(c, cipher, key, nullptr, nullptr) == 1;
  secureZero(key, sizeof key);
  int n = 0, tail = 0;
  const bool done = made && EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, out, &n, challenge, 16) == 1 &&
                    EVP_EncryptFinal_ex(c, out + n, &tail) == 1 && n + tail == 16;
  EVP_CIPHER_CTX_free(c);  // clears the key schedule
  if (!done) {
    secureZero(out, 16);
    return kAuthUnsupported;
  }
  return okStatus();
}

}  // namespace kv::rfb
