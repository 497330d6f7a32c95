// Test helpers for the SSH transport against real sshd peers: a scripted Ask that records what it
// was asked, a reader task that collects a connection's output, and counts of this process's
// threads and descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/e2e/sshd.h"
#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "transport/errors.h"

namespace kv::transport::ssh::testing {

using namespace std::chrono_literals;

// Answers by challenge kind ("yes" to host keys unless told otherwise) and records every challenge.
class ScriptedAsk {
 public:
  std::map<std::string, std::string> answers{{"hostkey", "yes"}};

  Ask ask() {
    return [this](Context&, const Challenge& ch) -> Result<Secret> {
      std::lock_guard lock(mu_);
      asked_.push_back(ch);
      auto it = answers.find(ch.kind);
      if (it == answers.end()) return Error("no answer for " + ch.kind);
      return Secret(it->second);
    };
  }
  std::vector<Challenge> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& c : asked()) out.push_back(c.kind);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Challenge> asked_;
};

// Reads a connection until it ends, keeping everything; waitFor() blocks until a text shows up.
class OutputCollector {
 public:
  explicit OutputCollector(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] {
      std::string buf(16384, '\0');
      for (;;) {
        auto n = conn_->Read(std::span<char>(buf.data(), buf.size()));
        std::lock_guard lock(mu_);
        if (!n) {
          end_ = n.error();
          cv_.notify_all();
          return;
        }
        seen_.append(buf.data(), *n);
        cv_.notify_all();
      }
    });
  }
  ~OutputCollector() {
    (void)conn_->Close();
    thread_.join();
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.find(needle, from_) != std::string::npos || end_; }) &&
           seen_.find(needle, from_) != std::string::npos;
  }
  // Later waitFor() calls only look at output after what was seen so far.
  void skipSeen() {
    std::lock_guard lock(mu_);
    from_ = seen_.size();
  }
  bool waitEnd(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return end_.has_value(); });
  }
  std::string seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::optional<Error> end() const {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::shared_ptr<Connection> conn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  std::size_t from_ = 0;
  std::optional<Error> end_;
  std::thread thread_;
};

inline std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline std::size_t threadCount() { return countEntries("/proc/self/task"); }
// A joined thread can still be listed for a moment: the kernel wakes the joiner before it reaps the
// task. So counts are compared after a bounded wait for the list to come back to `baseline`.
inline bool threadsBackTo(std::size_t baseline) {
  for (int i = 0; i < 200 && threadCount() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return threadCount() <= baseline;
}
inline std::size_t fdCount() { return countEntries("/proc/self/fd"); }

// A directory for one test's files, removed afterwards.
class Scratch {
 public:
  Scratch() : dir_(testpeer::makeTempDir("kv-ssh-test")) {}
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline Config configFor(const testpeer::Sshd& server, const std::string& user, const std::string& keyPath,
                        const std::string& knownHosts) {
  Config c;
  c.kind = "ssh";
  c.host = "127.0.0.1";
  c.port = server.port();
  c.user = user;
  c.keyPath = keyPath;
  c.knownHostsPath = knownHosts;
  c.cols = 80;
  c.rows = 24;
  return c;
}

inline JumpHost jumpTo(const testpeer::Sshd& server, const std::string& user, const std::string& keyPath) {
  return JumpHost{"127.0.0.1", user, keyPath, server.port()};
}

}  // namespace kv::transport::ssh::testing
