// Lexical cleaning of remote slash paths.
#include "cli/remote_path.h"

#include <vector>

namespace kv::cli {

std::string cleanRemotePath(std::string_view p) {
  const bool absolute = p.starts_with("/");
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool climbsAbove(std::string_view clean) { return clean == ".." || clean.starts_with("../"); }

std::string remoteParent(std::string_view clean) {
  const auto slash = clean.rfind('/');
  if (slash == std::string_view::npos) return clean == ".." ? "../.." : ".";
  if (slash == 0) return "/";
  return std::string(clean.substr(0, slash));
}

std::string remoteBaseName(std::string_view clean) {
  if (clean == "/") return "/";
  const auto slash = clean.rfind('/');
  return std::string(slash == std::string_view::npos ? clean : clean.substr(slash + 1));
}

}  // namespace kv::cli
