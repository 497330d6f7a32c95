// OpenSSH user certificates: our own reader of the certificate wire format (nonce, certified key,
// serial, type, key id, principals, validity, critical options, extensions, reserved, CA key,
// signature) and the CA signature check done with OpenSSL. Also the path rules of certificate mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/ssh/identity.h"

namespace kv::transport::ssh {

inline constexpr std::string_view kCertSuffix = "-cert.pub";

struct ParsedCertificate {
  UserCertificate cert;
  uint32_t certType = 0;  // 1 user, 2 host
  std::string keyId;
  std::vector<std::pair<std::string, std::string>> criticalOptions;
  std::vector<std::pair<std::string, std::string>> extensions;
  std::string caKey;               // wire form of the CA's public key
  std::string signatureAlgorithm;  // e.g. "rsa-sha2-512"
  std::string signature;           // the signature bytes inside the signature blob
  std::string signedPart;          // the blob up to and including the CA key
};

// The certificate blob in wire form; nullopt when it is malformed, of an unsupported type, or has
// bytes left over.
std::optional<ParsedCertificate> parseCertificateBlob(std::string_view blob);

// True when the CA key type and signature algorithm are ones we verify (Ed25519, ECDSA on the NIST
// curves, RSA with SHA-256/512; never SHA-1).
bool supportedSignature(const ParsedCertificate& c);

// Checks the CA's signature over the signed part.
bool verifyCertificateSignature(const ParsedCertificate& c);

// Critical options are all ones whose meaning we know (the server enforces them).
bool knownCriticalOptions(const ParsedCertificate& c);

// An absolute path that lexical cleaning would not change: no empty, "." or ".." component and no
// trailing slash.
bool isCleanAbsolutePath(std::string_view path);

// Certificate mode's key path: `certPath` minus "-cert.pub", when `certPath` is clean and absolute,
// its file name is longer than "-cert.pub", and the key path is clean too. nullopt otherwise.
std::optional<std::string> certificateKeyPath(std::string_view certPath);

}  // namespace kv::transport::ssh
