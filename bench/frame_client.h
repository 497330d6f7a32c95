// A benchmark's view of kestrelvane-core: starts the core with pipes on stdin/stdout, sends control
// requests and terminal input, and reads its frames. By default a thread of its own reads them so
// that the core never stalls on output (terminal bytes are counted and dropped, control messages are
// queued for the caller); a throughput reader takes the direct mode instead, where the caller's
// thread cuts frames straight out of one large buffer, without a copy or a hand-over per frame.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// One frame of any kind as read in the direct mode; the payload is valid until the next read.
struct FrameView {
  uint8_t kind = 0;
  std::string_view payload;
};

// A JSON string literal for `s`.
std::string quoted(const std::string& s);

// A timeout that never runs out.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

class FrameClient {
 public:
  enum class Reading { kThread, kDirect };

  // Starts PROGRAM --data-dir DATADIR with no descriptors of ours beyond stdin/stdout/stderr. The
  // core gets SIGKILL when the constructing thread ends, so construct it on the main thread.
  FrameClient(const std::string& program, const std::string& dataDir, Reading reading = Reading::kThread);
  // Closes the core's input (a clean stop), drains its output and reaps it.
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  pid_t pid() const { return pid_; }
  // From now on SIGINT, SIGTERM and SIGHUP stop the core (SIGTERM, then SIGKILL after 2 s), reap it
  // and end this process with 128 + the signal: a benchmark stopped midway leaves no core behind.
  void stopCoreOnSignals();

  void send(const std::string& json);
  // Sends `bytes` as terminal input of `session`.
  void sendTerminal(const std::string& session, std::string_view bytes);
  // The next control message (terminal bytes meanwhile are counted); dies when the core ends or
  // nothing comes within `timeout`.
  Message next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Direct mode only: the next frame of any kind, with no time limit. Its terminal bytes are the
  // caller's to count (terminalBytes() leaves them out).
  FrameView frame();
  // Sends `json` (whose "id" is `id`) and waits for its reply ("result" or "error"); "auth"
  // questions that come meanwhile are answered with acceptance, other messages are dropped.
  Message call(const std::string& id, const std::string& json,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for `session` to reach `state`, accepting host keys meanwhile; an "error" event, another
  // question, or the session failing or closing first ends the program.
  void waitState(const std::string& session, const std::string& state, std::chrono::milliseconds timeout = kNoLimit);
  // Opens `session` with `profile` (a JSON object) and waits for "ready" as waitState does;
  // `withSize` adds the 80x24 size that terminal sessions take.
  void open(const std::string& session, const std::string& profile, bool withSize = true);
  // Opens an SSH terminal session on 127.0.0.1 with a key file.
  void openSsh(const std::string& session, int port, const std::string& user, const std::string& keyPath);

  // The core's peak resident set (VmHWM) in KiB, -1 when unreadable.
  long peakRssKiB() const;
  // Terminal payload bytes (session id excluded) read so far, outside frame().
  uint64_t terminalBytes() const { return terminalBytes_.load(std::memory_order_relaxed); }
  // The core's current thread count and open descriptors, -1 when unreadable.
  long threads() const;
  long openFds() const;
  // "FD -> TARGET" of each open descriptor.
  std::vector<std::string> fdTargets() const;

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  void readLoop();
  Message nextBy(Deadline deadline);
  // Direct mode: the next frame out of buf_, reading more (until `deadline`) when it holds none whole.
  FrameView cut(Deadline deadline);
  void answerAuth(const Message& m);

  Reading reading_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<kv::ByteWriter> sink_;
  std::unique_ptr<kv::ipc::Writer> writer_;
  std::atomic<uint64_t> terminalBytes_{0};
  int authCount_ = 0;

  // Thread mode.
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool ended_ = false;
  std::string endReason_;

  // Direct mode: unread bytes are buf_[pos_, end_).
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace kvbench
