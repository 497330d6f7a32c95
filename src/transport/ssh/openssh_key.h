// Turns raw key parts (an SSH public-key blob and the private fields in PuTTY's layout) into a
// libssh private key. The public half is derived again from the private fields and must equal the
// given public blob byte for byte, so a file cannot pair one key's public half with another's
// private half. The key reaches libssh as an unencrypted "openssh-key-v1" text held in wiped memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/ssh/identity.h"

namespace kv::transport::ssh {

// The private fields do not parse for the algorithm (a damaged or wrongly decrypted blob).
extern const Error kPrivatePartsInvalid;

// Private blob layouts: ssh-rsa: mpint d, p, q, iqmp; ssh-ed25519: string of the 32-byte seed;
// ecdsa-sha2-nistp*: mpint private scalar. Bytes after the fields (cipher padding) are ignored.
// Errors: kPrivatePartsInvalid, or a plain error when the public blob is unusable, the derived
// public key differs from it, or libssh refuses the key.
Result<KeyHandle> keyFromPPKParts(std::string_view algorithm, std::string_view publicBlob,
                                  std::string_view privateBlob);

// The SSH wire-form public blob of a libssh key (its certificate when one is attached).
std::optional<std::string> publicBlobOf(ssh_key_struct* key);

// Imports an OpenSSH or PEM private-key text; `passphrase` may be null. Never prompts on a
// terminal. nullopt when libssh refuses it.
KeyHandle importPrivateKeyText(const char* text, const char* passphrase);

}  // namespace kv::transport::ssh
