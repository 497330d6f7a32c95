// Test peer: a pair of connected pseudo terminals made by socat, reached through two links in a
// temporary directory (like a serial cable between two ports). socat runs under the platform's
// pty launcher, so stopping it is a signal to the process it started, never a look-up by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/pty_process.h"

namespace kv::platform::testing {

class SocatPair {
 public:
  SocatPair() {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-socat-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    auto pty = openPty(80, 24);
    if (!pty.ok()) return;
    PtyCommand cmd;
    cmd.argv = {"/usr/bin/socat", "pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()};
    cmd.directory = dir_.string();
    if (!(*pty)->start(cmd).ok()) return;
    proc_ = std::move(*pty);
    proc_->closeOutput();  // socat's own messages are of no interest
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(a()) && std::filesystem::exists(b())) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SocatPair() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  bool ready() const { return ready_; }
  std::string a() const { return (dir_ / "ttyA").string(); }
  std::string b() const { return (dir_ / "ttyB").string(); }
  std::string dir() const { return dir_.string(); }

  // Ends socat: both lines hang up.
  void stop() {
    if (!proc_) return;
    proc_->killTree();
    (void)proc_->wait();
    proc_.reset();
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<PtyProcess> proc_;
  bool ready_ = false;
};

}  // namespace kv::platform::testing
