// Private files: new files that only the current user can open from their first moment, created
// directly inside a directory given by the caller and verified before use. Downloads, drafts, the
// profile database and local temporary files are made this way.
#pragma once

#include <string>
#include <string_view>

#include "platform/private_file.h"
#include "util/result.h"

namespace kv::privatefile {

inline constexpr std::size_t kTempSuffixLength = 26;

// A plain local name: not empty, not "." or "..", without '/', '\', ':' or NUL (so never absolute
// and never a step out of the directory).
bool validName(std::string_view name);

// Creates the new file `name` inside the open directory `root` (whose path is `rootPath`). A name
// that is not plain fails with the identity platform::fserr::invalidArgument() before the disk is
// touched; an existing name fails (fserr::exists()); a file the system did not make private is
// removed and fails with fserr::permissionDenied(). The file is named rootPath joined with name.
Result<platform::File> Create(platform::NativeHandle root, std::string_view rootPath, std::string_view name);
Result<platform::File> Create(const platform::Directory& root, std::string_view name);

// Opens `directory` as a root and creates prefix + 26 random characters of A–Z and 2–7 there.
Result<platform::File> Temp(const std::string& directory, std::string_view prefix);

bool IsPrivate(const platform::File& file);

// kTempSuffixLength characters of the Base32 alphabet, each from 5 random bits.
Result<std::string> randomSuffix();

}  // namespace kv::privatefile
