// Remote paths as the command line takes them: typed relative to the remote start directory, sent
// to the core in the clean slash form its file operations require.
#pragma once

#include <string>
#include <string_view>

namespace kv::cli {

// The shortest equivalent slash path: repeated slashes collapsed, "." elements dropped, ".."
// elements resolved lexically (kept at the front of a relative path, dropped at the root), no
// trailing slash. "" becomes ".".
std::string cleanRemotePath(std::string_view p);

// True for a clean path that climbs above the start directory ("..", "../x"): it has to be made
// absolute against the start directory, since the core refuses such paths.
bool climbsAbove(std::string_view clean);

// The directory holding a clean path: "/" for "/x", "." for "x" (and for "." itself), "a" for "a/b".
std::string remoteParent(std::string_view clean);

// The last element of a clean path ("/" for the root, "." for ".").
std::string remoteBaseName(std::string_view clean);

}  // namespace kv::cli
