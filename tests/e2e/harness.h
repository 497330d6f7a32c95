// Test harness: runs the real kestrelvane-core with a temporary data directory, sends frames on
// its standard input and collects the frames it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/frame.h"
#include "json/json.h"

namespace kv::e2e {

using namespace std::chrono_literals;

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A decoded control message with helpers to read members.
struct Message {
  std::string text;  // the JSON as received
  json::Node node;

  bool has(const std::string& key) const;
  const json::Node* get(const std::string& key) const;
  std::string str(const std::string& key) const;  // "" when absent or not a string
  long long num(const std::string& key) const;     // 0 when absent
  bool boolean(const std::string& key) const;
};

struct CoreOptions {
  std::vector<std::string> args{};         // extra arguments; --data-dir is added unless given
  std::map<std::string, std::string> env{};  // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv{};
  std::vector<std::string> wrapper{};      // a command the core runs under (e.g. unshare ...)
  bool noDataDir = false;
};

class Core {
 public:
  explicit Core(CoreOptions opts = {});
  ~Core();  // kills the core if it still runs
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  pid_t pid() const { return pid_; }

  // Writes raw bytes to the core's standard input; false when the pipe is closed.
  bool writeRaw(const std::string& bytes);
  bool sendFrame(uint8_t kind, const std::string& payload);
  bool sendJSON(const std::string& json) { return sendFrame(ipc::kControl, json); }
  // Sends {"version":1,"id":id,"op":op, ...extra members} where `extra` is ",\"k\":v..." or "".
  bool request(const std::string& id, const std::string& op, const std::string& extra = "");

  // The next frame, or nullopt at end of output or after `timeout`.
  std::optional<ipc::Frame> readFrame(std::chrono::milliseconds timeout = 10s);
  // The next control message (other frames are kept in `otherFrames`).
  std::optional<Message> readMessage(std::chrono::milliseconds timeout = 10s);
  // The first message of those kept in `events`, then of the stream, that `want` accepts; the
  // others read meanwhile are kept.
  std::optional<Message> next(const std::function<bool(const Message&)>& want, std::chrono::milliseconds timeout = 30s);
  // The next event named `event` ("state", "auth", ...) of `session`.
  std::optional<Message> nextEvent(const std::string& session, const std::string& event,
                                   std::chrono::milliseconds timeout = 30s);
  // The reply ("result" or "error") to request `id`, also one kept earlier; events seen meanwhile
  // go to `events`.
  std::optional<Message> reply(const std::string& id, std::chrono::milliseconds timeout = 10s);
  // Adds the terminal output of `session` that arrives from now on to `seen` until `done(seen)`
  // holds (it is asked first) or `timeout` passes; whether it held. Control messages read meanwhile
  // go to `events`; other sessions' output is dropped.
  bool collectOutput(const std::string& session, std::string& seen, const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = 20s);
  // collectOutput until `seen` contains `needle`.
  bool waitForOutput(const std::string& session, const std::string& needle, std::string& seen,
                     std::chrono::milliseconds timeout = 20s);
  // The "files.progress" events of `transferID` kept so far, taken out of `events`.
  std::vector<Message> progressOf(const std::string& transferID);

  void closeInput();
  // Closes our end of the core's standard output, as a front end that went away.
  void closeOutput();
  // Bytes the core wrote that are waiting in its output pipe, not yet read.
  std::size_t unreadOutput() const;
  // Waits for the exit; the exit code, or -1 on time-out / -2 when killed by a signal. Output is
  // collected meanwhile unless `drainOutput` is false (to leave the core's output pipe full).
  int wait(std::chrono::milliseconds timeout = 10s, bool drainOutput = true);
  // Standard error so far (all of it once the core has exited).
  std::string stderrText();

  std::vector<Message> events;
  std::vector<ipc::Frame> otherFrames;

 private:
  std::optional<TempDir> tmp_;
  std::string dataDir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
  bool outEOF_ = false;
};

std::optional<Message> parseMessage(const std::string& payload);
// `s` as a JSON string.
std::string jsonQuoted(const std::string& s);
// `n` bytes of every value, the same for the same `seed`.
std::string bytesOf(std::size_t n, std::uint64_t seed);
std::string corePath();

}  // namespace kv::e2e
