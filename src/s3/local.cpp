/*
 * Splits a local path into an open directory and a base name, refusing unclean paths and unusable
 * names with kLocalFile before the directory is opened.
 */
#include "s3/local.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "files/paths.h"
#include "privatefile/privatefile.h"
#include "s3/errors.h"
#include "s3/validate.h"

namespace kv::s3 {

bool reservedDeviceName(std::string_view name) {
  // Only the text before the first dot counts: "nul.tar.gz" gives "nul", and "con .txt" gives "con
  // " and then "con".
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  // The unsigned char parameter matters, as toupper is undefined for negative values.
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The exact length keeps "COM10" an ordinary name, and the digit range does so for "COM0".
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

Result<LocalParent> parent(const std::string& localPath) {
  if (localPath.empty() || !safeText(localPath)) return kLocalFile;
#ifdef _WIN32
  const std::filesystem::path p(localPath);
  if (!p.is_absolute() || p.lexically_normal().string() != localPath) return kLocalFile;
  const std::string dir = p.parent_path().string();
  const std::string name = p.filename().string();
  if (reservedDeviceName(name)) return kLocalFile;
#else
  if (localPath.front() != '/' || files::cleanPath(localPath) != localPath || localPath == "/") return kLocalFile;
  const auto slash = localPath.rfind('/');
  // For "/file" the slash is at 0 and the substring would be empty, so the root is named
  // explicitly.
  const std::string dir = slash == 0 ? "/" : localPath.substr(0, slash);
  const std::string name = localPath.substr(slash + 1);
#endif
  if (!privatefile::validName(name)) return kLocalFile;
  auto opened = platform::Directory::open(dir);
  if (!opened) return kLocalFile;
  return LocalParent{std::move(*opened), name};
}

}  // namespace kv::s3
