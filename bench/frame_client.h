// A benchmark's view of kestrelvane-core: starts the core with pipes on stdin/stdout, sends control
// requests, and reads its frames on a thread of its own so that the core never stalls on output
// (terminal bytes are counted and dropped, control messages are queued for the caller).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/writer.h"
#include "json/json.h"

namespace kvbench {

// One control message from the core: the parsed tree and the raw text it points into.
struct Message {
  std::shared_ptr<const std::string> text;
  kv::json::Node node;

  // A top-level text member, "" when absent or not a string.
  std::string member(const std::string& key) const;
  bool isEvent(const std::string& event) const { return member("event") == event; }
};

// A JSON string literal for `s`.
std::string quoted(const std::string& s);

class FrameClient {
 public:
  // Starts PROGRAM --data-dir DATADIR with no descriptors of ours beyond stdin/stdout/stderr. The
  // core gets SIGKILL when the constructing thread ends, so construct it on the main thread.
  FrameClient(const std::string& program, const std::string& dataDir);
  // Closes the core's input (a clean stop), drains its output and reaps it.
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  pid_t pid() const { return pid_; }
  // From now on SIGINT, SIGTERM and SIGHUP stop the core (SIGTERM, then SIGKILL after 2 s), reap it
  // and end this process with 128 + the signal: a benchmark stopped midway leaves no core behind.
  void stopCoreOnSignals();

  void send(const std::string& json);
  // The next control message; dies when the core ends or nothing comes within `timeout`.
  Message next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `json` (whose "id" is `id`) and waits for its reply ("result" or "error"); "auth"
  // questions that come meanwhile are answered with acceptance, other messages are dropped.
  Message call(const std::string& id, const std::string& json,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Opens an SSH terminal session with a key file and waits for "ready", accepting the host key.
  void openSsh(const std::string& session, int port, const std::string& user, const std::string& keyPath);

  // The core's peak resident set (VmHWM) in KiB, -1 when unreadable.
  long peakRssKiB() const;
  uint64_t terminalBytes() const;
  // The core's current thread count and open descriptors, -1 when unreadable.
  long threads() const;
  long openFds() const;
  // "FD -> TARGET" of each open descriptor.
  std::vector<std::string> fdTargets() const;

 private:
  void readLoop();
  void answerAuth(const Message& m);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<kv::ByteWriter> sink_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool ended_ = false;
  std::string endReason_;
  uint64_t terminalBytes_ = 0;
  int authCount_ = 0;
};

}  // namespace kvbench
