// PuTTY private-key files (PPK versions 2 and 3): our own reader of the text format, the key
// derivations (v2: SHA-1; v3: Argon2), AES-256-CBC decryption and the HMAC check, and the unlock
// flow with its user-facing errors. Private bytes live in wiped storage and are zeroed on every
// way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/ssh/identity.h"
#include "transport/ssh/key_wire.h"

namespace kv::transport::ssh {

// The fields of a PPK file as written, checked only for form.
struct PPKFile {
  int version = 0;         // 2 or 3
  std::string algorithm;   // "ssh-ed25519", ...
  std::string encryption;  // "none", "aes256-cbc", ...
  std::string comment;
  std::string publicBlob;
  wire::Bytes privateBlob;  // as stored: encrypted unless encryption is "none"
  // Version 3 with encryption only.
  std::string keyDerivation;  // "Argon2id", "Argon2i" or "Argon2d"
  uint32_t argon2Memory = 0;  // KiB
  uint32_t argon2Passes = 0;
  uint32_t argon2Parallelism = 0;
  std::string argon2Salt;
  std::string mac;  // raw bytes
};

// Reads the text (no byte-order mark). Errors are English details for diagnostics only.
Result<PPKFile> parsePPK(std::string_view text);

// Cipher key, IV and MAC key for a file and passphrase (empty when the file is unencrypted).
struct PPKKeys {
  wire::Bytes cipherKey;  // 32 bytes when encrypted
  wire::Bytes iv;         // 16 bytes when encrypted
  wire::Bytes macKey;
};
// v2: SHA-1 based; v3: Argon2 (encrypted) or an empty MAC key. Fails on Argon2 errors.
Result<PPKKeys> derivePPKKeys(const PPKFile& file, std::string_view passphrase);
// Decrypts (when encrypted) and checks the MAC; the plain private blob, padding included.
Result<wire::Bytes> decryptPPK(const PPKFile& file, const PPKKeys& keys);

// The unlock flow for PPK bytes (after any byte-order mark): form and limit checks, the
// passphrase prompt for an encrypted file, the process-wide key-derivation turn for version 3.
Result<KeyHandle> unlockPPK(Context& ctx, std::string_view text, const std::string& path, const Prompt& prompt);
// Derives, decrypts, checks and converts the key; `passphrase` is null for an unencrypted file.
Result<KeyHandle> ppkSigner(Context& ctx, const PPKFile& file, const Secret* passphrase);

}  // namespace kv::transport::ssh
