// Test support for the host-key tests: temporary directories, file helpers and real keys made by
// ssh-keygen (generated once per test binary).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "util/encoding.h"
#include "util/result.h"

namespace kv::transport::ssh::trust_testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("kv-hostkey-" + std::to_string(rd()) + std::to_string(rd()));
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The error's text, or "(ok)" for a success, so a wrong success fails the expectation cleanly.
inline std::string errorText(const Status& st) { return st.ok() ? "(ok)" : st.error().text(); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a shell command; true when it exits with 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct TestKey {
  std::string type;         // "ssh-ed25519", ...
  std::string base64;       // as in the .pub file
  std::string blob;         // decoded
  std::string fingerprint;  // the "SHA256:..." field of `ssh-keygen -lf`
};

inline TestKey makeKey(const TempDir& dir, const std::string& name, const std::string& args) {
  const std::string path = dir.file(name);
  TestKey key;
  if (!run("ssh-keygen -q " + args + " -N '' -C test -f '" + path + "'")) {
    ADD_FAILURE() << "ssh-keygen " << args << " failed";
    return key;
  }
  std::istringstream pub(readFile(path + ".pub"));
  pub >> key.type >> key.base64;
  if (auto blob = base64Decode(key.base64); blob.ok()) key.blob = *blob;
  if (!run("ssh-keygen -lf '" + path + ".pub' > '" + path + ".fp'")) ADD_FAILURE() << "ssh-keygen -lf failed";
  std::istringstream fp(readFile(path + ".fp"));
  std::string bits;
  fp >> bits >> key.fingerprint;
  return key;
}

struct TestKeys {
  TempDir dir;  // first: the keys are made inside it
  TestKey ed25519 = makeKey(dir, "ed25519", "-t ed25519");
  TestKey ed25519b = makeKey(dir, "ed25519b", "-t ed25519");
  TestKey ecdsa = makeKey(dir, "ecdsa", "-t ecdsa -b 256");
  TestKey rsa = makeKey(dir, "rsa", "-t rsa -b 2048");
};

inline const TestKeys& keys() {
  static const TestKeys k;
  return k;
}

}  // namespace kv::transport::ssh::trust_testing
