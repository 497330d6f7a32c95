// The local side of S3 transfers: a local path becomes an open directory plus a plain base name,
// and every later file operation goes through that directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/private_file.h"
#include "util/result.h"

namespace kv::s3 {

struct LocalParent {
  platform::Directory dir;
  std::string name;
};

// The path must be absolute, already clean and safeText; its base name a plain local name that is
// no reserved device name. Any failure: kLocalFile.
Result<LocalParent> parent(const std::string& localPath);

// CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9 (also with an extension or trailing dots and blanks,
// in any case), the names Windows gives to devices in every directory.
bool reservedDeviceName(std::string_view name);

}  // namespace kv::s3
