// Client identities for SSH authentication: key files (OpenSSH, PEM, PuTTY PPK v2/v3), OpenSSH user
// certificates beside their private key, and the user's SSH agent. Key bytes and passphrases are
// zeroed as soon as they are no longer needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

struct ssh_key_struct;

namespace kv::transport::ssh {

// User-facing key-file and certificate failures: passed up unwrapped so their text reaches the user.
// Test with err.is(kIdentityError) / err.is(kUserCertificateError).
extern const Error kIdentityError;
extern const Error kUserCertificateError;

// The user-facing texts of key files and certificates.
namespace text {
inline constexpr std::string_view kReadFailed =
    "Não foi possível ler a chave SSH. Verifique o arquivo e as permissões.";
inline constexpr std::string_view kWrongPassphrase =
    "Não foi possível abrir a chave SSH. Confira a frase secreta e o arquivo.";
inline constexpr std::string_view kInvalidKey =
    "Chave SSH inválida. Selecione uma chave privada OpenSSH, PEM ou PuTTY PPK.";
inline constexpr std::string_view kInvalidPPK =
    "Chave PuTTY inválida ou incompatível. Selecione uma chave privada PPK v2 ou v3.";
inline constexpr std::string_view kPPKPassphrase =
    "Não foi possível abrir a chave PuTTY. Confira a frase secreta e a integridade do arquivo PPK.";
inline constexpr std::string_view kPPKLimits = "Os parâmetros da chave PPK excedem o limite de processamento local.";
inline constexpr std::string_view kServerRefusedKey =
    "A chave SSH foi aberta, mas o servidor recusou a autenticação. Confira o usuário e a chave pública autorizada.";
inline constexpr std::string_view kCertInvalid = "Certificado de usuário OpenSSH inválido, ilegível ou incompatível.";
inline constexpr std::string_view kCertTime = "O certificado OpenSSH está vencido ou ainda não é válido.";
inline constexpr std::string_view kCertPrincipal = "O certificado OpenSSH não inclui este usuário.";
inline constexpr std::string_view kCertKeyUnreadable =
    "Não foi possível abrir a chave privada ao lado do certificado OpenSSH.";
inline constexpr std::string_view kCertKeyMismatch = "A chave privada não corresponde ao certificado OpenSSH.";
inline constexpr std::string_view kCertNotAccepted =
    "O servidor não aceitou a autenticação exclusiva por certificado OpenSSH.";
}  // namespace text

// Errors of those two kinds with one of the texts above.
Error identityError(std::string_view text);
Error userCertificateError(std::string_view text);

// The question asked for a key file's passphrase: "Passphrase for SSH identity " + path.
std::string passphrasePrompt(const std::string& path);

// Owns a libssh key (private, or private with a certificate attached).
struct KeyDeleter {
  void operator()(ssh_key_struct* k) const;
};
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Poses one question to the user (kind "passphrase", text, echo); the answer or the error.
using Prompt = std::function<Result<Secret>(const std::string& kind, const std::string& text, bool echo)>;

// Reads a key file: a regular file (not followed through a link) of 1 B to 1 MiB that is still the
// same file when opened and read in full. nullopt when any check fails.
std::optional<Secret> readIdentityFile(const std::string& path);

// Turns key-file bytes into a private key, asking once for a passphrase when the key needs one.
// PuTTY keys (with or without a UTF-8 byte-order mark) go to the PPK reader.
Result<KeyHandle> unlockIdentity(Context& ctx, const Secret& bytes, const std::string& path, const Prompt& prompt);

// The key-mode signer: resolves `keyPath` through links, reads and unlocks it.
Result<KeyHandle> keySigner(Context& ctx, const std::string& keyPath, const Prompt& prompt);

// An OpenSSH user certificate as far as authentication needs it.
struct UserCertificate {
  std::string type;     // e.g. "ssh-ed25519-cert-v01@openssh.com"
  std::string blob;     // the certificate's wire form
  std::string keyType;  // type of the certified key, e.g. "ssh-ed25519"
  std::string keyBlob;  // wire form of the certified public key
  std::vector<std::string> principals;
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
};

// Parses and checks one certificate line for `user` (type, CA signature really verified, validity,
// principals); the certificate-error texts on failure.
Result<UserCertificate> parseUserCertificate(std::string_view text, const std::string& user);
// valid-after <= now < valid-before as unsigned 64-bit Unix seconds ("forever" never expires).
bool validCertificateTime(const UserCertificate& cert);
bool validCertificateTime(const UserCertificate& cert, uint64_t now);

// True when `keyPath` names an OpenSSH user certificate: at least 9 characters ending in
// "-cert.pub", compared without regard to case.
bool isCertificatePath(std::string_view keyPath);

// Certificate mode: `certPath` (absolute, clean, ending in "-cert.pub") and the private key beside
// it, unlocked and bound together into one key that libssh offers as the certificate. For RSA keys
// the caller restricts signatures to rsa-sha2-512 and rsa-sha2-256 (the result says so).
struct CertificateSigner {
  KeyHandle key;  // private key with the certificate attached
  bool rsa = false;
};
Result<CertificateSigner> certificateSigner(Context& ctx, const std::string& certPath, const std::string& user,
                                            const Prompt& prompt);

// The user's agent: a connected socket to it, accepted only when the peer runs as the current user
// (owned by the caller; libssh takes it over). nullopt when there is no usable agent.
std::optional<int> dialAgent(Context& ctx);

}  // namespace kv::transport::ssh
