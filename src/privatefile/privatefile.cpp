// Private file creation: the name rule and the temporary names; the OS work is in platform/.
#include "privatefile/privatefile.h"

#include <openssl/rand.h>

#include <array>

namespace kv::privatefile {

// Checks that a name is a single plain component and leaves the creation itself to the platform
// layer. Both Create overloads pass through this check. Temp appends a random suffix to the
// caller's prefix and goes through Create too, so a prefix containing a slash is refused the same
// way.
bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<platform::File> Create(platform::NativeHandle root, std::string_view rootPath, std::string_view name) {
  if (!validName(name)) {
    return Error::withIdentity(platform::fserr::invalidArgument(), "open " + std::string(name) + ": invalid argument");
  }
  return platform::createPrivateFile(root, rootPath, name);
}

Result<platform::File> Create(const platform::Directory& root, std::string_view name) {
  return Create(root.handle(), root.path(), name);
}

Result<std::string> randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<unsigned char, kTempSuffixLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("random source unavailable");
  std::string out;
  out.reserve(bytes.size());
  // 256 is a multiple of 32, so masking keeps the characters equally likely; byte 0xFF gives index
  // 31, '7'.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

Result<platform::File> Temp(const std::string& directory, std::string_view prefix) {
  auto suffix = randomSuffix();
  if (!suffix.ok()) return suffix.error();
  auto root = platform::Directory::open(directory);
  if (!root.ok()) return root.error();
  return Create(*root, std::string(prefix) + *suffix);
}

// A file that is not open counts as not private, and its handle is not queried.
bool IsPrivate(const platform::File& file) { return file.isOpen() && platform::isPrivateFile(file.handle()); }

}  // namespace kv::privatefile
