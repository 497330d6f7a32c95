// Slash-path cleaning and the management path rule.
#include "files/paths.h"

#include <vector>

namespace kv::files {

const Error kBadItemPath("caminho do item remoto inválido");

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." kept at the front of a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > leadingUps) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leadingUps;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Status managementPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kBadItemPath;
  if (cleanPath(path) != path) return kBadItemPath;
  if (path == "." || path == "/" || path == ".." || path.starts_with("../")) return kBadItemPath;
  return {};
}

}  // namespace kv::files
