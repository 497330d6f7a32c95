// Test helpers for transfers: the temporary names left in a directory, content of a given size,
// progress recording, and the moment right after the server published a file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "files/progress.h"
#include "files/test_support.h"

namespace kv::files::testing {

// Names beginning with ".kestrelvane-" in `dir`.
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".kestrelvane-", 0) == 0) out.push_back(name);
  }
  return out;
}

inline std::string content(std::size_t n, std::uint64_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Report {
  std::int64_t done;
  std::int64_t total;
  std::string phase;
  bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& r, std::ostream* os) {
  *os << "(" << r.done << ", " << r.total << ", " << r.phase << ")";
}

// Records every report; `on` (if set) runs after recording, on the transfer's thread.
struct Recorder {
  std::mutex mu;
  std::vector<Report> reports;
  std::function<void(const Report&)> on;

  Progress callback() {
    return [this](std::int64_t done, std::int64_t total, std::string_view phase) {
      Report r{done, total, std::string(phase)};
      {
        std::lock_guard lock(mu);
        reports.push_back(r);
      }
      if (on) on(r);
    };
  }
};

// True for the request that publishes a file (a plain or a posix-rename).
inline bool isPublish(const SeenRequest& r) {
  return r.type == sftp::wire::kRename || (r.type == sftp::wire::kExtended && r.arg == "posix-rename@openssh.com");
}

// A hook that runs `action` once, on the first request after the publishing rename (the server
// has renamed by then: the client waits for that reply before it asks anything else).
inline Hook afterPublish(std::function<void()> action) {
  auto renamed = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  return [=](const SeenRequest& r) -> std::optional<std::vector<std::uint8_t>> {
    if (*renamed && !*done) {
      *done = true;
      action();
    }
    if (isPublish(r)) *renamed = true;
    return std::nullopt;
  };
}

// Sets the modification time of `path` to `t`.
inline void setModified(const std::string& path, std::filesystem::file_time_type t) {
  std::filesystem::last_write_time(path, t);
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace kv::files::testing
