// Arbitrary bytes as an OpenSSH certificate: the wire-format reader and the CA signature check on
// the raw blob, and the certificate-line checks on the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/ssh/certificate.h"

using namespace kv::transport::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = parseCertificateBlob(in)) {
    if (c->signedPart.size() >= in.size() || in.substr(0, c->signedPart.size()) != c->signedPart) __builtin_trap();
    (void)verifyCertificateSignature(*c);
  }
  auto cert = parseUserCertificate(in, "alice");
  if (cert.ok() && !validCertificateTime(*cert)) __builtin_trap();
  return 0;
}
