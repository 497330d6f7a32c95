// Arbitrary bytes through what the remote-file library makes of a server's answers and a front
// end's paths: the path helpers (split at the first newline into a directory and a name), the
// bytes as the payload of a NAME reply turned into sorted listing entries, and the image-header
// check of previews.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/entry.h"
#include "files/list.h"
#include "files/paths.h"
#include "files/preview.h"
#include "sftp/wire.h"

using namespace kv;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void paths(std::string_view in) {
  const std::string clean = files::cleanPath(in);
  check(!clean.empty() && files::cleanPath(clean) == clean);
  if (files::managementPath(in)) check(clean == in);
  (void)files::baseName(in);
  const std::size_t cut = in.find('\n');
  const std::string_view dir = in.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  const std::string joined = files::joinPath(dir, name);
  check(joined.empty() ? dir.empty() && name.empty() : files::cleanPath(joined) == joined);
}

// Directories first, then by lower-cased name.
bool ordered(const files::Entry& a, const files::Entry& b) {
  if (a.directory != b.directory) return a.directory;
  return files::lowerName(a.name) <= files::lowerName(b.name);
}

void listing(std::string_view in) {
  sftp::wire::Bytes body = {sftp::wire::kName, 0, 0, 0, 1};
  body.insert(body.end(), in.begin(), in.end());
  auto reply = sftp::wire::parseReply(std::move(body));
  if (!reply) return;
  auto names = sftp::wire::namesOf(*reply);
  if (!names) return;
  std::vector<files::Entry> entries;
  for (const auto& n : *names) entries.push_back(files::makeEntry("/srv/d", n));
  files::sortEntries(entries);
  for (std::size_t i = 1; i < entries.size(); ++i) check(ordered(entries[i - 1], entries[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  paths(in);
  listing(in);
  (void)files::validPreview(in);
  return 0;
}
