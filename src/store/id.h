// Identifiers of the core: random version-4 UUIDs in lower case (8-4-4-4-12), used for profile,
// session, challenge, transfer and other ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv::store {

// 16 bytes from OpenSSL's RAND_bytes with the version and variant bits set. If the random source
// fails the process cannot make safe ids: it prints "random UUID generation unavailable" on
// standard error and aborts.
std::string NewID();

// The UUID text of 16 random bytes after setting the version (4) and variant (10xx) bits.
std::string formatUUID(std::array<uint8_t, 16> bytes);

// NewID with another random source (a fill function returning false on failure).
using RandomFill = bool (*)(uint8_t* out, std::size_t n);
std::string newIDFrom(RandomFill fill);

}  // namespace kv::store
