// Test helpers for the key-file, PPK and certificate tests: a temporary directory, running the
// fixture generators (ssh-keygen, the PPK writer), file helpers and a recording passphrase prompt.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "transport/ssh/identity.h"
#include "transport/ssh/key_wire.h"
#include "util/context.h"

namespace kv::transport::ssh::testing {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("kv-identity-" + std::to_string(rd()));
      if (fs::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shell command line; true when it exited with 0. Output is discarded.
inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The wire-form blob of an OpenSSH public-key or certificate line ("type base64 comment").
inline std::string blobOfLine(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  auto blob = wire::base64Decode(b64);
  return blob ? std::string(blob->view()) : std::string();
}

inline std::string testdataDir() { return (fs::path(__FILE__).parent_path() / "testdata").string(); }

// The PPK writer's output directory (written once per test binary run).
inline const std::string& ppkFixtures() {
  static TempDir dir;
  static const bool made = run("/usr/bin/python3 " + testdataDir() + "/make_ppk.py " + dir.path().string());
  if (!made) ADD_FAILURE() << "make_ppk.py failed";
  static const std::string path = dir.path().string();
  return path;
}

// A prompt that records its questions and gives one fixed answer (or an error).
struct RecordingPrompt {
  struct Question {
    std::string kind, text;
    bool echo;
  };
  std::optional<std::string> answer;  // nullopt: answer with `failure`
  Error failure = Error("prompt refused");
  std::vector<Question> asked;

  Prompt fn() {
    return [this](const std::string& kind, const std::string& text, bool echo) -> Result<Secret> {
      asked.push_back({kind, text, echo});
      if (!answer) return failure;
      return Secret(*answer);
    };
  }
};

inline ContextPtr background() { return Context::background(); }

}  // namespace kv::transport::ssh::testing
