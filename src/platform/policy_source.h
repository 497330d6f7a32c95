// Where the administrator policy document comes from: the machine-wide registry value on Windows,
// a root-owned file on POSIX. The source only fetches the text and applies the storage rules (who
// may write it, how large it may be, how the registry string is encoded); the policy module parses
// it. Header-only helpers below are pure so the Windows storage rules are tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "util/utf8.h"

namespace kv::platform {

// The raw outcome of reading the policy store.
struct RawPolicy {
  enum class Kind {
    kAbsent,      // nothing configured: no key/value, no file
    kUnreadable,  // something is there but cannot be trusted or read: blocks everything
    kDocument,    // `document` holds the UTF-8 text to parse
  };
  Kind kind = Kind::kAbsent;
  std::string document;

  static RawPolicy absent() { return {}; }
  static RawPolicy unreadable() { return {Kind::kUnreadable, {}}; }
  static RawPolicy text(std::string doc) { return {Kind::kDocument, std::move(doc)}; }
};

// Reads the machine's policy store. Never fails: every failure is kUnreadable.
RawPolicy ReadPolicySource();

#if !defined(_WIN32)
// The policy file. Fixed at build time on purpose: whoever can choose the path can choose the policy.
inline constexpr const char* kPolicyPath = "/etc/kestrelvane/policy.json";

// The largest policy file read: the most text bytes a registry value may carry (its size limit
// minus the terminating unit). Anything larger is refused without reading it whole.
inline constexpr std::size_t kPolicyFileMaxBytes = 131'072;

// Reads a policy file with the rules of kPolicyPath. Absent (the file or a directory above it) is
// kAbsent; a symlink, a non-regular file, an owner other than root, group or other write
// permission, a read error or more than kPolicyFileMaxBytes is kUnreadable. Exposed with a path
// parameter so the rules can be exercised on temporary files; production reads kPolicyPath only.
RawPolicy ReadPolicyFile(const std::string& path);
#endif

// --- Registry value rules (pure) ---

// Value types as the registry API numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;

// Size limits of the "Policy" value in bytes, terminator included.
inline constexpr std::uint32_t kRegistryMinBytes = 2;
inline constexpr std::uint32_t kRegistryMaxBytes = 131'074;

// True when a value of this type and size is worth reading at all.
inline bool RegistryValueShapeOk(std::uint32_t type, std::uint32_t size) {
  return type == kRegSz && size % 2 == 0 && size >= kRegistryMinBytes && size <= kRegistryMaxBytes;
}

// Turns the bytes of the "Policy" value (type and size as reported together with the data) into
// the document: little-endian UTF-16 whose last unit must be 0; the units before it become UTF-8.
// An unpaired surrogate makes the value unreadable (it is not text, and a lossy replacement could
// change what the administrator wrote). Units of 0 before the last are passed on as U+0000, which
// the parser refuses.
inline RawPolicy RegistryValueDocument(std::uint32_t type, std::uint32_t size,
                                       std::span<const unsigned char> bytes) {
  if (!RegistryValueShapeOk(type, size) || bytes.size() != size) return RawPolicy::unreadable();
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint32_t>(bytes[2 * i]) | (static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8);
  };
  if (unit(units - 1) != 0) return RawPolicy::unreadable();

  std::string out;
  out.reserve(units - 1);
  for (std::size_t i = 0; i + 1 < units; ++i) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return RawPolicy::unreadable();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // i + 1 is at most the terminator, which is 0 and so refuses a high surrogate just before it.
      const std::uint32_t lo = unit(i + 1);
      if (lo < 0xDC00 || lo > 0xDFFF) return RawPolicy::unreadable();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    kv::appendUtf8(out, static_cast<char32_t>(cp));
  }
  return RawPolicy::text(std::move(out));
}

}  // namespace kv::platform
